// The registrable domain of a host name: its public suffix plus one label, on the Public
// Suffix List with both its ICANN and private-domain sections (so x.github.io is its own
// registrable domain, not github.io). The list is the system's copy, read once on first use;
// no network.
#ifndef VANTREL_NAMES_REGISTRABLE_H_
#define VANTREL_NAMES_REGISTRABLE_H_

#include <string>
#include <string_view>

namespace vantrel::names {

// The registrable domain of `name` after model::NormalizeFQDN (mail.example.co.uk gives
// example.co.uk). Empty when there is none: an empty name, an empty label (a leading or
// trailing dot, two dots in a row), a name that is itself a public suffix (com, co.uk, or a
// single label the list does not know, such as localhost, by the default rule "*"), an IP
// address literal, or no list installed. Thread-safe; never fails.
std::string Registrable(std::string_view name);

}  // namespace vantrel::names

#endif  // VANTREL_NAMES_REGISTRABLE_H_
