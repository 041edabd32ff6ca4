// SPDX-License-Identifier: MIT
// Reading the command line of horvane-timed.
#include "timed/CommandLine.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "platform/TimePagePath.h"

namespace {

// Accepts plain decimal digits and nothing else, from 0 to highest inclusive: with 65535, "65535"
// passes and "65536" does not. A sign, a leading space or an empty text is refused, and so is a
// number too large for unsigned long, which from_chars reports as a failure.
std::optional<unsigned long> Number(std::string_view text, unsigned long highest) {
  unsigned long value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars succeeds on a leading number alone: "80x" gives 80 with end at the "x", so the end
  // must be compared as well.
  if (failure != std::errc() || end != text.data() + text.size() || text.empty() || value > highest)
    return std::nullopt;
  return value;
}

}  // namespace

std::string UsageText() {
  return std::string(
             "Usage: horvane-timed [OPTION]...\n"
             "Serves the current Universal Time at ") +
         kTimePagePath +
         " over HTTP.\n"
         "\n"
         "  --address ADDR          numeric IPv4 or IPv6 address to listen on\n"
         "                          (default: all interfaces)\n"
         "  --port N                TCP port (default: 80; 0 picks a free one)\n"
         "  --user NAME             user to switch to when started as root\n"
         "                          (default: nobody)\n"
         "  --idle-timeout SECONDS  close connections silent this long (default: 10)\n"
         "  --request-deadline SECONDS\n"
         "                          close connections whose request is not whole this\n"
         "                          long after they were ready for it (default: 5)\n"
         "  --per-address-limit N   connections held at once from one client address\n"
         "                          (default: 1024; 0: no limit)\n"
         "  --requests-per-connection N\n"
         "                          answers on one connection before it is closed\n"
         "                          (default: 100; 0: no limit)\n"
         "  --connection-lifetime SECONDS\n"
         "                          close a connection with its first answer this long\n"
         "                          after it was accepted (default: 120; 0: never)\n"
         "  --proxy-protocol-from ADDR[/PREFIX]\n"
         "                          take a PROXY protocol header (version 1 or 2) from\n"
         "                          the balancers at these addresses, and require it;\n"
         "                          the client it names is limited and logged\n"
         "                          (repeatable; default: from none)\n"
         "  --tls-certificate FILE  also serve HTTPS with this PEM certificate (chain)\n"
         "  --tls-key FILE          and this PEM private key (read once, at start)\n"
         "  --tls-port N            TCP port for HTTPS (default: 443; 0 picks a free one)\n"
         "  --help                  show this text and exit\n"
         "  --version               show the version and exit\n"
         "\n"
         "Started by systemd with listening sockets, it serves those: HTTPS on the one\n"
         "named \"tls\" (FileDescriptorName=tls), HTTP on the other, and the options\n"
         "--address, --port and --tls-port do not apply.\n";
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine command;
  auto fail = [&](std::string message) {
    command.action = CommandLine::Action::Error;
    command.error = std::move(message);
    return command;
  };

  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    std::string_view name = argument;
    std::optional<std::string_view> value;
    if (const size_t equals = argument.find('=');
        argument.starts_with("--") && equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    }

    if (name == "--help" || name == "--version") {
      if (value) return fail("option '" + std::string(name) + "' takes no value");
      command.action = name == "--help" ? CommandLine::Action::Help : CommandLine::Action::Version;
      return command;
    }
    if (name != "--address" && name != "--port" && name != "--user" && name != "--idle-timeout" &&
        name != "--request-deadline" && name != "--per-address-limit" &&
        name != "--requests-per-connection" && name != "--connection-lifetime" &&
        name != "--proxy-protocol-from" && name != "--tls-certificate" && name != "--tls-key" &&
        name != "--tls-port")
      return fail("unknown option '" + std::string(argument) + "'");
    if (!value) {
      if (i + 1 >= argc) return fail("option '" + std::string(name) + "' needs a value");
      value = argv[++i];
    }

    if (name == "--address") {
      if (value->empty() || !IsListenHost(std::string(*value)))
        return fail("not a numeric IP address: '" + std::string(*value) + "'");
      command.address.host = *value;
    } else if (name == "--port") {
      const std::optional<unsigned long> port = Number(*value, 65535);
      if (!port) return fail("not a port number: '" + std::string(*value) + "'");
      command.address.port = static_cast<uint16_t>(*port);
    } else if (name == "--tls-port") {
      const std::optional<unsigned long> port = Number(*value, 65535);
      if (!port) return fail("not a port number: '" + std::string(*value) + "'");
      command.tlsPort = static_cast<uint16_t>(*port);
    } else if (name == "--tls-certificate" || name == "--tls-key") {
      if (value->empty()) return fail("option '" + std::string(name) + "' needs a file");
      (name == "--tls-key" ? command.tlsKey : command.tlsCertificate) = *value;
    } else if (name == "--user") {
      if (value->empty()) return fail("option '--user' needs the name of a user");
      command.user = *value;
    } else if (name == "--proxy-protocol-from") {
      const std::optional<AddressRange> range = ParseAddressRange(*value);
      if (!range) return fail("not a numeric IP address or range: '" + std::string(*value) + "'");
      command.service.proxyProtocolFrom.push_back(*range);
    } else if (name == "--per-address-limit") {
      const std::optional<unsigned long> limit = Number(*value, 1'000'000);
      if (!limit) return fail("not a number of connections: '" + std::string(*value) + "'");
      command.service.perAddressLimit = static_cast<unsigned>(*limit);
    } else if (name == "--requests-per-connection") {
      const std::optional<unsigned long> limit = Number(*value, 1'000'000);
      if (!limit) return fail("not a number of requests: '" + std::string(*value) + "'");
      command.service.requestsPerConnection = static_cast<unsigned>(*limit);
    } else {
      const std::optional<unsigned long> seconds = Number(*value, 86400);
      if (!seconds) return fail("not a number of seconds: '" + std::string(*value) + "'");
      (name == "--idle-timeout"       ? command.service.idleTimeoutSeconds
       : name == "--request-deadline" ? command.service.requestDeadlineSeconds
                                      : command.service.connectionLifetimeSeconds) =
          static_cast<unsigned>(*seconds);
    }
  }
  if (command.tlsCertificate.empty() != command.tlsKey.empty())
    return fail("options '--tls-certificate' and '--tls-key' go together");
  return command;
}
