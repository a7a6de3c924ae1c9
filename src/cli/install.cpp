/*
 * Turns the install command's flags into a service definition that runs `vantrel watch`, then
 * prints it, writes it to a file or passes the same inputs to the platform code that starts the
 * daemon. The command's callback collects checked watch arguments, and DaemonUnit hands them with
 * the program and database paths to one formatter per system. Each formatter escapes by its own
 * format's rules and fails on a value it finds it cannot hold. A push password travels beside the
 * arguments, which carry only the path of its file. The functions outside the formatters are steps
 * the platform code runs in its own order.
 */
#include "cli/install.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <ostream>
#include <span>
#include <vector>

#include "base/duration.h"
#include "base/exec.h"
#include "base/file.h"
#include "base/platform.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/command.h"
#include "cli/fleet.h"
#include "cli/install_daemon.h"
#include "cli/watch.h"

namespace vantrel::cli {
namespace {

constexpr std::string_view kWindowsService = "vantrel";
constexpr std::string_view kWindowsDB = "C:\\ProgramData\\vantrel\\vantrel.db";

// Decodes one character at a time and drops its bytes, so the first invalid sequence ends the
// check. Empty text counts as valid.
bool ValidUtF8(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!d.valid) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative, pass the `< 0x20`
// test and make non-ASCII text look like control characters.
bool IsControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// Text for a property list's <string> element. XML 1.0 can carry a tab, a line feed and a
// carriage return (as character references, so no parser folds them) but no other control
// character at all, not even as a reference.
Result<std::string> PlistText(std::string_view s) {
  // Checked before the loop, which copies bytes of 0x80 and above without looking at them.
  if (!ValidUtF8(s)) {
    return Fail(MakeError("cannot write {} into a property list: it is not valid UTF-8", Quote(s)));
  }
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        // IsControl also counts 0x7f, but XML 1.0 permits that character, so it is let through and
        // copied as it is.
        if (IsControl(c) && c != 0x7f) {
          return Fail(
              MakeError("cannot write {} into a property list: XML holds no control "
                        "characters but tab, line feed and carriage return",
                        Quote(s)));
        }
        out.push_back(c);
    }
  }
  return out;
}

// On the sc.exe command line a path is quoted when it holds a space; Windows paths never hold a
// double quote or a control character, so those are refused.
Result<std::string> WindowsQuote(std::string_view path) {
  for (const char c : path) {
    if (c == '"' || IsControl(c)) {
      return Fail(
          MakeError("cannot write {} into a Windows service: no Windows path holds a "
                    "double quote or a control character",
                    Quote(path)));
    }
  }
  if (path.find_first_of(" \t") == std::string_view::npos) return std::string(path);
  // The quotes carry a backslash because the result sits inside the outer quotes of binPath=.
  // `C:\My Data\v.db` comes back as `\"C:\My Data\v.db\"`.
  return fmt::format("\\\"{}\\\"", path);
}

// Any name but the two tested gets the Linux path. For a system without a template that has no
// effect, as DaemonUnit's fallback text does not use the path.
std::string_view SystemDb(std::string_view os) {
  if (os == "darwin") return kDarwinSystemDB;
  if (os == "windows") return kWindowsDB;
  return kLinuxSystemDB;
}

// launchd takes ProgramArguments one element per word with no shell between, so a space in a path
// needs no quoting here. Only the XML escaping of PlistText is needed, and it must come before the
// formatting, which inserts values unchanged.
Result<ServiceDefinition> DarwinUnit(std::string_view exe, std::string_view db,
                                     std::span<const std::string> watch_args) {
  const std::string program = TRY(PlistText(exe));
  const std::string database = TRY(PlistText(db));
  std::string more;
  for (const std::string& arg : watch_args) {
    // Each element brings its own line end, and {4} in the template has none after it, so an empty
    // argument list leaves no blank line.
    more += fmt::format("    <string>{}</string>\n", TRY(PlistText(arg)));
  }
  ServiceDefinition d;
  // The numbered places let the log path serve both output streams, and let the extra arguments,
  // passed last, land inside the array right after the database path.
  d.definition = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key><string>{0}</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>{1}</string>\n"
      "    <string>watch</string>\n"
      "    <string>--db</string>\n"
      "    <string>{2}</string>\n"
      "{4}"
      "  </array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>KeepAlive</key><true/>\n"
      "  <key>StandardErrorPath</key><string>{3}</string>\n"
      "  <key>StandardOutPath</key><string>{3}</string>\n"
      "</dict>\n"
      "</plist>\n",
      kDarwinLabel, program, database, kDarwinLog, more);
  // The job is unloaded before its file is removed because launchctl is told which job to unload
  // by that file.
  d.instructions = fmt::format(
      "# Install (root daemon, so capture works without a per-run sudo):\n"
      "sudo cp <this-file> {0}\n"
      "sudo launchctl load -w {0}\n"
      "# Uninstall:\n"
      "sudo launchctl unload -w {0} && sudo rm {0}",
      kDarwinPlist);
  return d;
}

Result<ServiceDefinition> LinuxUnit(std::string_view exe, std::string_view db,
                                    std::span<const std::string> watch_args) {
  // The program has to stay first: SystemdCommandLine applies its stricter path checks, and its
  // different treatment of "$", to the first word alone.
  std::vector<std::string> args = {std::string(exe), "watch", "--db", std::string(db)};
  args.insert(args.end(), watch_args.begin(), watch_args.end());
  const std::string command = TRY(SystemdCommandLine(args));
  ServiceDefinition d;
  // The command goes in already escaped. Braces in a path come through unchanged, since fmt looks
  // for places in the template and not in the values it inserts.
  d.definition = fmt::format(
      "[Unit]\n"
      "Description=vantrel per-application network inventory collector\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "ExecStart={}\n"
      "Restart=always\n"
      "User=root\n"
      "# eBPF/pcap capabilities for capture; harmless if running conn-table only.\n"
      "AmbientCapabilities=CAP_NET_RAW CAP_NET_ADMIN CAP_BPF CAP_PERFMON\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      command);
  // The daemon-reload makes systemd read the copied file before the unit is enabled and started.
  d.instructions = fmt::format(
      "# Install:\n"
      "sudo cp <this-file> {0}\n"
      "sudo systemctl daemon-reload && sudo systemctl enable --now {1}\n"
      "# Uninstall:\n"
      "sudo systemctl disable --now {1} && sudo rm {0}",
      kLinuxUnit, kLinuxService);
  return d;
}

Result<ServiceDefinition> WindowsUnit(std::string_view exe, std::string_view db,
                                      std::span<const std::string> watch_args) {
  const std::string program = TRY(WindowsQuote(exe));
  const std::string database = TRY(WindowsQuote(db));
  std::string more;
  // Every argument brings a leading space, so an empty list adds nothing between the database and
  // the closing quote of binPath=.
  for (const std::string& arg : watch_args) more += " " + TRY(WindowsQuote(arg));
  ServiceDefinition d;
  // sc.exe expects the value as a separate word after `binPath=` and `start=`, so the spaces
  // behind the equals signs must stay. With `C:\v.exe` and `C:\My Data\v.db` the value reads
  // `"C:\v.exe watch --db \"C:\My Data\v.db\""`.
  d.definition = fmt::format(
      "REM Run as a Windows service (Administrator):\n"
      "sc.exe create {0} binPath= \"{1} watch --db {2}{3}\" start= auto\n"
      "sc.exe start {0}\n",
      kWindowsService, program, database, more);
  d.instructions = fmt::format("# Uninstall:\nsc.exe stop {0}\nsc.exe delete {0}", kWindowsService);
  return d;
}

// `text` with every byte but the unreserved ones of RFC 3986 percent-encoded.
std::string PercentEncode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // std::isalnum is undefined for negative values other than EOF, which a signed char holding a
    // non-ASCII byte would give.
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // Works byte by byte, so a character of several bytes gives several escapes: a space becomes
      // %20, and é in UTF-8 becomes %C3%A9.
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

// The target as a URL without its password: scheme://[user@]host[:port]/database.
std::string URLWithoutPassword(const fleet::Target& target) {
  // Relies on target.base holding "://" and ending in the slash before the database, which is
  // appended with no separator. The user is encoded first, so the user `a@b` is inserted as
  // `a%40b@` and the only bare @ is the one that ends the user part.
  std::string url = target.base;
  if (!target.user.empty()) url.insert(url.find("://") + 3, PercentEncode(target.user) + "@");
  return url + PercentEncode(target.database);
}

// What the service needs to push as this shell would: its watch arguments, and a password to
// keep for it in PushPasswordPath() (empty: none). The URL comes from --push or, when that has
// none, from kURLEnv, written into the unit without its password. A password the service could
// not read itself (from the environment, or the password of kURLEnv's URL) is kept in a root-only
// file with --now, and refused otherwise: it never enters the unit, and is never printed.
struct ServicePush {
  // Begins with --push and its URL, ready to be appended to the other watch arguments.
  std::vector<std::string> args;
  // When this is set, `args` already names PushPasswordPath(), so the file has to be written
  // before the service starts.
  std::string password;
};

// Validates the push flags and builds the service's arguments from them without writing anything.
// A password to keep is only returned; WritePushPassword stores it during activation.
Result<ServicePush> ServicePushOf(const FleetTargetFlags& flags, const std::string& every,
                                  bool now) {
  // Checked as the service will read it (the password file too, when the service is installed
  // now).
  FleetTargetFlags check = flags;
  // Only the copy is cleared. The path the user gave is still taken from `flags` below and reaches
  // the arguments, although the file is not checked when the unit is merely printed.
  if (!now) check.password_file.clear();
  const fleet::Target target = TRY(FleetTarget(check));
  ServicePush push;
  // A URL from the flag can be written as given because FleetTarget has already refused one with a
  // password. One from the environment may hold a password, so it is rebuilt without it.
  push.args = {"--push", flags.url.empty() ? URLWithoutPassword(target) : flags.url};
  if (!every.empty()) {
    // Parsed just to reject a bad duration early; the service gets the user's own text and parses
    // it again.
    TRY_WRAP(ParseDuration(every), "invalid argument {} for \"--push-every\" flag", Quote(every));
    push.args.insert(push.args.end(), {"--push-every", every});
  }
  std::string password_file = flags.password_file;
  // With a password file given, the service reads that file itself and there is nothing to keep.
  // This branch is for a password that came some other way.
  if (password_file.empty() && !target.password.empty()) {
    if (!now) {
      return Fail(MakeError(
          ErrorCode::kInvalidArgument,
          "the ClickHouse password is only in this shell's environment, which the service will "
          "not have: give --password-file FILE (root's, mode 600), or install with --now, which "
          "keeps it in {}",
          PushPasswordPath()));
    }
    // Both assignments belong together: the first hands the password to the activation, the second
    // makes the loop below add a --password-file that points to where it will be stored.
    push.password = target.password;
    password_file = PushPasswordPath();
  }
  for (const auto& [flag, path] :
       {std::pair{"--password-file", password_file}, std::pair{"--ca-file", flags.ca_file}}) {
    if (path.empty()) continue;
    // The service does not start in the user's folder, so relative paths are resolved here. Run
    // from /root, `../etc/ca.pem` becomes `/etc/ca.pem`; the normalizing works on the text alone
    // and follows no symbolic links.
    push.args.insert(push.args.end(),
                     {flag, std::filesystem::absolute(path).lexically_normal().string()});
  }
  return push;
}

}  // namespace

// Takes the arguments by value so that the program's name can be put in front of them, giving the
// single list RunAttached expects.
Status RunService(const std::string& name, std::vector<std::string> args) {
  args.insert(args.begin(), name);
  return RunAttached(args);
}

Status WritePushPassword(std::string_view password) {
  if (password.empty()) return Ok();
  const std::string path(PushPasswordPath());
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // Creates only the last folder of the path, so its parent must exist. A folder that is already
  // there is accepted and keeps the mode it has.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno(errno, fmt::format("mkdir {}", folder)));
  }
  return WriteFileAtomic(path, std::string(password) + "\n", 0600);
}

// Takes the status by value so that a failure's error can be moved into the wrapped one. A success
// passes through and `what` goes unused.
Status UninstallStep(Status step, std::string_view what) {
  if (step) return Ok();
  return Fail(Wrap(std::move(step).error(), "{}", what));
}

// Accepting ENOENT lets an uninstall be repeated, or run where no password was ever kept. The copy
// into a string supplies the terminating null that unlink needs and a string_view does not
// promise.
Status RemoveFile(std::string_view path) {
  const std::string p(path);
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) return Ok();
  return Fail(Error::FromErrno(errno, fmt::format("remove {}", p)));
}

Status FinishUninstall(std::span<const Status> steps, std::ostream& out, std::ostream& err) {
  // Every failure but the last is written here; the last is the uninstall's error, which the
  // command's caller writes the same way.
  const Status* last = nullptr;
  for (const Status& step : steps) {
    if (step) continue;
    // Writing lags one failure behind. If the first and third of three steps fail, the first is
    // written when the third is reached, and the third is returned.
    if (last != nullptr) err << "vantrel: " << last->error().Message() << "\n";
    last = &step;
  }
  if (last != nullptr) return *last;
  out << "stopped and removed the daemon\n";
  return Ok();
}

// Checks, escapes and appends one word at a time. The first failing word ends the whole call, so
// no partial line is returned.
Result<std::string> SystemdCommandLine(std::span<const std::string> argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    const bool program = i == 0;
    if (!ValidUtF8(arg)) {
      return Fail(
          MakeError("cannot write {} into a systemd unit: it is not valid UTF-8", Quote(arg)));
    }
    if (program) {
      // The empty test has to come first, as front() on an empty view is undefined. systemd would
      // take a leading character of this set as a modifier of the command and not as part of the
      // path.
      if (arg.empty() || std::string_view("@-:+!").find(arg.front()) != std::string_view::npos) {
        return Fail(
            MakeError("cannot write {} into a systemd unit: not a program path", Quote(arg)));
      }
      // systemd refuses a program path with any of these, however it is quoted.
      for (const char c : arg) {
        if (IsControl(c) || c == '"' || c == '\'' || c == '\\') {
          return Fail(
              MakeError("cannot write {} into a systemd unit: systemd allows no quotes, "
                        "backslashes or control characters in the program path",
                        Quote(arg)));
        }
      }
    }
    // "%" specifiers are expanded in every word and "$" variables in every word but the
    // program's, so those are doubled where they would be expanded. Inside double quotes the
    // C escapes stand for the character, which is how quotes, backslashes and control
    // characters of an argument are written.
    std::string word;
    // An empty word would vanish without quotes, and a bare `;` would separate two commands.
    bool quote = arg.empty() || arg == ";";
    for (const char c : arg) {
      switch (c) {
        case '%':
          word += "%%";
          break;
        case '$':
          // An argument `a$b` is written `a$$b` and read back as `a$b`. Doubling in the program
          // path would name a different file, since nothing there turns the pair back into one.
          word += program ? "$" : "$$";
          break;
        case '\\':
          word += "\\\\", quote = true;
          break;
        case '"':
          word += "\\\"", quote = true;
          break;
        case '\a':
          word += "\\a", quote = true;
          break;
        case '\b':
          word += "\\b", quote = true;
          break;
        case '\f':
          word += "\\f", quote = true;
          break;
        case '\n':
          word += "\\n", quote = true;
          break;
        case '\r':
          word += "\\r", quote = true;
          break;
        case '\t':
          word += "\\t", quote = true;
          break;
        case '\v':
          word += "\\v", quote = true;
          break;
        case ' ':
        case '\'':
        case ';':
          // These stand for themselves inside double quotes. Unquoted, a space would split the
          // word and an apostrophe could open a quoted part.
          word.push_back(c), quote = true;
          break;
        default:
          if (IsControl(c)) {
            // Reached by control characters without a short escape above; 0x1b, for example, is
            // written `\x1b`.
            word += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
            quote = true;
          } else {
            word.push_back(c);
          }
      }
    }
    if (!line.empty()) line.push_back(' ');
    // The words `/opt/my app/vantrel` and `50%` give `"/opt/my app/vantrel" 50%%`: the space
    // forces quotes, the percent sign only doubling.
    line += quote ? "\"" + word + "\"" : word;
  }
  return line;
}

Result<ServiceDefinition> DaemonUnit(std::string_view exe, std::string_view db,
                                     std::string_view os,
                                     std::span<const std::string> watch_args) {
  // Settled before the system is chosen, so the formatters can count on a database path that is
  // not empty.
  if (db.empty()) db = SystemDb(os);
  if (os == "darwin") return DarwinUnit(exe, db, watch_args);
  if (os == "linux") return LinuxUnit(exe, db, watch_args);
  if (os == "windows") return WindowsUnit(exe, db, watch_args);
  // An unknown system is a success, not an error: the definition is a one-line comment and the
  // instructions are empty.
  return ServiceDefinition{
      fmt::format("# no service template for {}; run `vantrel watch` under your process manager.\n",
                  os),
      ""};
}

Status RequirePrivilege() {
  // Tests the effective user, which is the one the kernel's permission checks go by.
  if (::geteuid() == 0) return Ok();
  return Fail(MakeError(ErrorCode::kPermission, "this needs root \u2014 re-run with sudo"));
}

Command NewInstallCmd(CLI::App& root, Globals& globals) {
  CLI::App* cmd = root.add_subcommand(
      "install", "Install (or print) the OS service that runs `vantrel watch` as a daemon");
  // The help speaks of the one system this build installs on.
  cmd->footer(kBuildOS == "darwin"
                  ? "By default (or with --print), install prints the launchd job definition.\n"
                    "With --now it writes and activates it (root); with --uninstall it stops\n"
                    "and removes it. Running as a root daemon grants packet-capture privilege\n"
                    "once at install time instead of a per-run sudo."
                  : "By default (or with --print), install prints the systemd unit; to a file or\n"
                    "pipe it prints the unit alone (the instructions go to standard error).\n"
                    "With --now it writes and activates it (root); with --uninstall it stops\n"
                    "and removes it. Running as a root daemon grants packet-capture privilege\n"
                    "once at install time instead of a per-run sudo.");
  struct Flags {
    std::string out;
    bool now = false;
    bool uninstall = false;
    bool print = false;
    std::string keep_days;
    std::string keep_hours;
    FleetTargetFlags push;
    std::string push_every;
    std::string notify;
  };
  // Shared because the option parser writes into these members, and the callback reads them, after
  // this function has returned. The callback's copy of the pointer keeps them alive.
  auto flags = std::make_shared<Flags>();
  cmd->add_option("--out", flags->out, "write the service definition to this file instead of stdout");
  cmd->add_flag("--print", flags->print, "print the service definition (the default)");
  CLI::Option* now =
      cmd->add_flag("--now", flags->now, "write + activate the daemon (requires root)");
  // get_option finds --print by its name, so that flag has to be registered before this line and
  // the next exclusion.
  cmd->add_flag("--uninstall", flags->uninstall, "stop + remove the daemon (requires root)")
      ->excludes(cmd->get_option("--print"));
  now->excludes(cmd->get_option("--print"));
  cmd->add_option("--keep-days", flags->keep_days,
                  "the service's `watch --keep-days` (default: watch's own)")
      ->option_text("N");
  cmd->add_option("--keep-hours", flags->keep_hours,
                  "the service's `watch --keep-hours` (default: watch's own)")
      ->option_text("N");
  // Has to run before --push is looked up by name just below to make its URL optional.
  AddFleetTargetFlags(*cmd, flags->push, "--push");
  // Given without a URL, the service pushes to $VANTREL_FLEET_URL as it is now.
  CLI::Option* push_flag = cmd->get_option("--push")->expected(0, 1)->option_text("[URL]");
  cmd->add_option("--push-every", flags->push_every, "the service's `watch --push-every`")
      ->option_text("DURATION");
  // The value may be left out, which leaves the string empty just as an absent flag does. The
  // callback therefore tells the two apart by the option's count.
  CLI::Option* notify =
      cmd->add_option("--notify", flags->notify, "the service's `watch --notify[=all]`")
          ->expected(0, 1)
          ->option_text("[=all]");
  AddDbFlag(*cmd, globals);
  // `globals` is captured by reference and must outlive the command, while `flags` is captured as
  // a shared pointer.
  return {cmd, [&globals, flags, notify, push_flag]() -> Status {
            std::ostream& out = *globals.out;
            std::string exe = ExecutablePath();
            if (exe.empty()) exe = "vantrel";
            // Handled before the remaining flags are parsed, so a bad value in one of them cannot
            // stop an uninstall.
            if (flags->uninstall) {
              TRY(RequirePrivilege());
              return DeactivateDaemon(out, *globals.err);
            }
            // The daemon runs with / as its working folder, so a relative --db is made absolute
            // here, where it means what the user meant.
            std::string db = globals.db;
            // An empty path has to stay empty, because DaemonUnit reads it as the system database.
            if (!db.empty()) db = std::filesystem::absolute(db).lexically_normal().string();
            // The service's own flags, checked here so that a bad one never reaches the unit.
            std::vector<std::string> watch_args;
            if (!flags->keep_days.empty()) {
              // This assigns where the later flags append, so it must remain the first to fill the
              // list. The number is written back from its parsed form.
              watch_args = {"--keep-days", std::to_string(TRY(ParseKeepDays(flags->keep_days)))};
            }
            if (!flags->keep_hours.empty()) {
              watch_args.push_back("--keep-hours");
              watch_args.push_back(std::to_string(TRY(ParseKeepHours(flags->keep_hours))));
            }
            ServicePush push;
            // The count, not the text, decides: --push without a URL leaves the text empty and
            // means the URL from the environment.
            if (push_flag->count() > 0) {
              push = TRY(ServicePushOf(flags->push, flags->push_every, flags->now));
              watch_args.insert(watch_args.end(), push.args.begin(), push.args.end());
            } else if (!flags->push_every.empty() || !flags->push.password_file.empty() ||
                       !flags->push.ca_file.empty()) {
              // Without this the three flags would be dropped silently and the user would get a
              // service that never pushes.
              return Fail(MakeError(ErrorCode::kInvalidArgument,
                                    "--push-every, --password-file and --ca-file set how the "
                                    "service pushes: add --push URL (or --push, with ${} set)",
                                    fleet::kURLEnv));
            }
            if (notify->count() > 0) {
              const NotifyMode mode =
                  TRY(ParseNotify(flags->notify.empty() ? "new" : flags->notify));
              // Value and flag form one word, since the value is optional and attached with an
              // equals sign.
              watch_args.push_back(mode == NotifyMode::kAll ? "--notify=all" : "--notify");
            }
            if (flags->now) {
              TRY(RequirePrivilege());
              return ActivateDaemon(exe, db, watch_args, push.password, out);
            }
            // No password can be lost on this path: without --now, ServicePushOf refuses one that
            // would have to be kept.
            const ServiceDefinition unit = TRY(DaemonUnit(exe, db, kBuildOS, watch_args));
            if (!flags->out.empty()) {
              // The file gets the definition alone, so it can be copied into place as it is; the
              // instructions go to the output.
              TRY(WriteFile(flags->out, unit.definition, 0644));
              out << fmt::format("wrote service definition to {}\n\n{}\n", flags->out, unit.instructions);
              return Ok();
            }
            // To a file or a pipe the definition goes alone, so that `vantrel install >
            // vantrel.service` makes a unit systemd takes; the instructions go to the person.
            if (!globals.out_is_terminal) {
              out << unit.definition;
              *globals.err << fmt::format(
                  "{}\n\nOr run `vantrel install --now` (root) to install + start it "
                  "automatically.\n",
                  unit.instructions);
              return Ok();
            }
            // The definition ends with its own line end, so the one after its place leaves a blank
            // line before the instructions.
            out << fmt::format(
                "# Service definition for `vantrel watch` ({})\n\n{}\n{}\n\n"
                "Run `vantrel install --now` (root) to install + start it automatically.\n",
                kBuildOS, unit.definition, unit.instructions);
            return Ok();
          }};
}

}  // namespace vantrel::cli
