// Availability macros: libpcap's headers include this file on macOS and use none of it.
#pragma once
