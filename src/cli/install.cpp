#include "cli/install.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include "base/exec.h"
#include "base/file.h"
#include "base/platform.h"
#include "cli/command.h"

namespace vantrel::cli {
namespace {

constexpr std::string_view kDarwinLabel = "com.tindral.vantrel";
constexpr std::string_view kDarwinPlist = "/Library/LaunchDaemons/com.tindral.vantrel.plist";
constexpr std::string_view kDarwinLog = "/var/log/vantrel.log";
constexpr std::string_view kLinuxService = "vantrel";
constexpr std::string_view kLinuxUnit = "/etc/systemd/system/vantrel.service";
constexpr std::string_view kWindowsService = "vantrel";
constexpr std::string_view kWindowsDB = "C:\\ProgramData\\vantrel\\vantrel.db";

std::string XMLEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// On the sc.exe command line the program path is quoted when it holds a space.
std::string WindowsQuote(std::string_view path) {
  if (path.find_first_of(" \t") == std::string_view::npos) return std::string(path);
  return fmt::format("\\\"{}\\\"", path);
}

ServiceDefinition DarwinUnit(std::string_view exe) {
  ServiceDefinition d;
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
      "  </array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>KeepAlive</key><true/>\n"
      "  <key>StandardErrorPath</key><string>{3}</string>\n"
      "  <key>StandardOutPath</key><string>{3}</string>\n"
      "</dict>\n"
      "</plist>\n",
      kDarwinLabel, XMLEscape(exe), kDarwinSystemDB, kDarwinLog);
  d.instructions = fmt::format(
      "# Install (root daemon, so capture works without a per-run sudo):\n"
      "sudo cp <this-file> {0}\n"
      "sudo launchctl load -w {0}\n"
      "# Uninstall:\n"
      "sudo launchctl unload -w {0} && sudo rm {0}",
      kDarwinPlist);
  return d;
}

ServiceDefinition LinuxUnit(std::string_view exe) {
  ServiceDefinition d;
  d.definition = fmt::format(
      "[Unit]\n"
      "Description=vantrel per-application network inventory collector\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "ExecStart={} watch --db {}\n"
      "Restart=always\n"
      "User=root\n"
      "# eBPF/pcap capabilities for capture; harmless if running conn-table only.\n"
      "AmbientCapabilities=CAP_NET_RAW CAP_NET_ADMIN CAP_BPF CAP_PERFMON\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      SystemdQuote(exe), kLinuxSystemDB);
  d.instructions = fmt::format(
      "# Install:\n"
      "sudo cp <this-file> {0}\n"
      "sudo systemctl daemon-reload && sudo systemctl enable --now {1}\n"
      "# Uninstall:\n"
      "sudo systemctl disable --now {1} && sudo rm {0}",
      kLinuxUnit, kLinuxService);
  return d;
}

ServiceDefinition WindowsUnit(std::string_view exe) {
  ServiceDefinition d;
  d.definition = fmt::format(
      "REM Run as a Windows service (Administrator):\n"
      "sc.exe create {0} binPath= \"{1} watch --db {2}\" start= auto\n"
      "sc.exe start {0}\n",
      kWindowsService, WindowsQuote(exe), kWindowsDB);
  d.instructions = fmt::format("# Uninstall:\nsc.exe stop {0}\nsc.exe delete {0}", kWindowsService);
  return d;
}

// The program with its arguments, started with this process's output; an error when it cannot
// start or exits non-zero.
Status run(const std::string& name, std::vector<std::string> args) {
  args.insert(args.begin(), name);
  return RunAttached(args);
}

bool SystemdRunning() {
  // The test systemd's own tools use: this folder exists only while systemd is PID 1.
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// `done` says what could not be done: "installed" or "removed".
Status RequireSystemd(std::string_view done) {
  if (SystemdRunning()) return Ok();
  return Fail(MakeError("systemd is not running on this machine, so the service cannot be {} "
                        "here; start `vantrel watch` under your process manager instead",
                        done));
}

Status activateDaemon(const std::string& exe, std::ostream& out) {
  if (kBuildOS == "darwin") {
    TRY(WriteFileAtomic(std::string(kDarwinPlist), DarwinUnit(exe).definition, 0644));
    (void)run("launchctl", {"unload", "-w", std::string(kDarwinPlist)});
    TRY(run("launchctl", {"load", "-w", std::string(kDarwinPlist)}));
    out << fmt::format("installed and started {} (logs: {})\n", kDarwinLabel, kDarwinLog);
    return Ok();
  }
  if (kBuildOS == "linux") {
    TRY(RequireSystemd("installed"));
    TRY(WriteFileAtomic(std::string(kLinuxUnit), LinuxUnit(exe).definition, 0644));
    TRY(run("systemctl", {"daemon-reload"}));
    TRY(run("systemctl", {"enable", "--now", std::string(kLinuxService)}));
    out << fmt::format("installed and started {} (logs: journalctl -u {})\n", kLinuxService,
                       kLinuxService);
    return Ok();
  }
  return Fail(MakeError("install --now is not supported on {}: run the commands that "
                        "`vantrel install` prints, as Administrator",
                        kBuildOS));
}

Status deactivateDaemon(std::ostream& out) {
  if (kBuildOS == "darwin") {
    (void)run("launchctl", {"unload", "-w", std::string(kDarwinPlist)});
    ::unlink(std::string(kDarwinPlist).c_str());
  } else if (kBuildOS == "linux") {
    TRY(RequireSystemd("removed"));
    (void)run("systemctl", {"disable", "--now", std::string(kLinuxService)});
    ::unlink(std::string(kLinuxUnit).c_str());
    (void)run("systemctl", {"daemon-reload"});
  } else {
    return Fail(MakeError("install --uninstall is not supported on {}: run the commands that "
                          "`vantrel install` prints, as Administrator",
                          kBuildOS));
  }
  out << "stopped and removed the daemon\n";
  return Ok();
}

}  // namespace

std::string SystemdQuote(std::string_view path) {
  // systemd expands "%" specifiers and "$" variables in every word, so those are doubled.
  std::string word;
  bool needs_quotes = path.empty();
  for (const char c : path) {
    switch (c) {
      case '%': word += "%%"; break;
      case '$': word += "$$"; break;
      case '\\': word += "\\\\", needs_quotes = true; break;
      case '"': word += "\\\"", needs_quotes = true; break;
      case '\n': word += "\\n", needs_quotes = true; break;
      case '\t': word += "\\t", needs_quotes = true; break;
      case ' ':
      case '\'':
      case ';': word.push_back(c), needs_quotes = true; break;
      default: word.push_back(c);
    }
  }
  return needs_quotes ? "\"" + word + "\"" : word;
}

ServiceDefinition daemonUnit(std::string_view exe, std::string_view os) {
  if (os == "darwin") return DarwinUnit(exe);
  if (os == "linux") return LinuxUnit(exe);
  if (os == "windows") return WindowsUnit(exe);
  return {fmt::format("# no service template for {}; run `vantrel watch` under your process manager.\n", os), ""};
}

Status requirePrivilege() {
  if (::geteuid() == 0) return Ok();
  return Fail(MakeError(ErrorCode::kPermission, "this needs root \u2014 re-run with sudo"));
}

Command newInstallCmd(CLI::App& root, Globals& globals) {
  CLI::App* cmd = root.add_subcommand(
      "install", "Install (or print) the OS service that runs `vantrel watch` as a daemon");
  cmd->footer(
      "By default, install prints the launchd/systemd/Windows service definition.\n"
      "With --now it writes and activates it (root/Administrator); with --uninstall it\n"
      "stops and removes it. Running as a root daemon grants packet-capture privilege\n"
      "once at install time instead of a per-run sudo.");
  struct Flags {
    std::string out;
    bool now = false;
    bool uninstall = false;
  };
  auto flags = std::make_shared<Flags>();
  cmd->add_option("--out", flags->out, "write the service definition to this file instead of stdout");
  cmd->add_flag("--now", flags->now, "write + activate the daemon (requires root/Administrator)");
  cmd->add_flag("--uninstall", flags->uninstall, "stop + remove the daemon (requires root/Administrator)");
  addDBFlag(*cmd, globals);
  ignoreExtraArgs(*cmd);
  return {cmd, [&globals, flags]() -> Status {
            std::ostream& out = *globals.out;
            std::string exe = ExecutablePath();
            if (exe.empty()) exe = "vantrel";
            if (flags->uninstall) {
              TRY(requirePrivilege());
              return deactivateDaemon(out);
            }
            if (flags->now) {
              TRY(requirePrivilege());
              return activateDaemon(exe, out);
            }
            const ServiceDefinition unit = daemonUnit(exe, kBuildOS);
            if (!flags->out.empty()) {
              TRY(WriteFile(flags->out, unit.definition, 0644));
              out << fmt::format("wrote service definition to {}\n\n{}\n", flags->out, unit.instructions);
              return Ok();
            }
            out << fmt::format(
                "# Service definition for `vantrel watch` ({})\n\n{}\n{}\n\n"
                "Run `vantrel install --now` (root/admin) to install + start it automatically.\n",
                kBuildOS, unit.definition, unit.instructions);
            return Ok();
          }};
}

}  // namespace vantrel::cli
