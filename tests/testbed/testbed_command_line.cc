#include "testbed/testbed_command_line.h"

#include <arpa/inet.h>

#include <charconv>
#include <stdexcept>

namespace qar::testbed {

namespace {

unsigned long parseNumber(const std::string& option, const std::string& text, unsigned long max) {
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) {
    throw std::invalid_argument(option + ": bad value '" + text + "'");
  }
  return value;
}

// IP:PORT[:VERSION]
ChunkserverEntry parseChunkserver(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos)
    throw std::invalid_argument("--chunkserver: expected IP:PORT, got '" + text + "'");
  ChunkserverEntry entry;
  in_addr address{};
  if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &address) != 1) {
    throw std::invalid_argument("--chunkserver: bad IPv4 address in '" + text + "'");
  }
  entry.ip = ntohl(address.s_addr);
  std::string rest = text.substr(colon + 1);
  size_t second = rest.find(':');
  entry.port = static_cast<uint16_t>(parseNumber("--chunkserver", rest.substr(0, second), 65535));
  entry.version = kTestbedProtocolVersion;
  if (second != std::string::npos) {
    auto version = TestbedVersion::parse(rest.substr(second + 1));
    if (!version) throw std::invalid_argument("--chunkserver: bad version in '" + text + "'");
    entry.version = *version;
  }
  return entry;
}

}  // namespace

TestbedCommandLine parseTestbedCommandLine(const std::vector<std::string>& args) {
  TestbedCommandLine result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw std::invalid_argument(option + ": missing value");
      return args[++i];
    };
    if (option == "--help" || option == "-h") {
      result.help = true;
    } else if (option == "--masters") {
      result.world.masters = parseNumber(option, value(), kMaxTopologyNodes);
      if (result.world.masters == 0) throw std::invalid_argument("--masters: at least 1");
    } else if (option == "--port") {
      result.world.master.port = static_cast<uint16_t>(parseNumber(option, value(), 65535));
    } else if (option == "--user") {
      result.world.master.user = value();
    } else if (option == "--password") {
      result.world.master.password = value();
    } else if (option == "--version") {
      const std::string& text = value();
      auto version = TestbedVersion::parse(text);
      if (!version) throw std::invalid_argument("--version: bad value '" + text + "'");
      result.world.master.version = *version;
    } else if (option == "--heartbeat-ms") {
      result.world.master.heartbeatPeriod =
          std::chrono::milliseconds(parseNumber(option, value(), 3600000));
    } else if (option == "--chunk-size-bits") {
      result.world.master.chunkSizeBits = static_cast<uint8_t>(parseNumber(option, value(), 63));
    } else if (option == "--chunkserver") {
      result.world.master.chunkservers.push_back(parseChunkserver(value()));
    } else if (option == "--no-token") {
      result.world.master.issueToken = false;
    } else if (option == "--no-advertiser") {
      result.world.advertiser = false;
    } else if (option == "--kerberos-keytab") {
      result.world.kerberosKeytab = value();
    } else if (option == "--tls-ca-out") {
      result.world.tlsAuthorityOut = value();
    } else if (option == "--trace") {
      result.world.master.trace = true;
    } else {
      throw std::invalid_argument("unknown argument '" + option + "'");
    }
  }
  return result;
}

std::string testbedUsage() {
  return "usage: qar-testbed [options]\n"
         "Runs a test master (or a test HA cluster) on 127.0.0.1 until SIGINT or SIGTERM.\n"
         "  --masters N            servers in the cluster (1: a single master, default)\n"
         "  --port P               first port (0: any free port, default)\n"
         "  --user U               user name a password login must give (default: any)\n"
         "  --password P           password a password login must give (default: any)\n"
         "  --version X.Y.Z        server version (default 5.13.1; below 2.11.0: no HA protocol)\n"
         "  --heartbeat-ms N       heartbeat period in ms (0: none; default 1000)\n"
         "  --chunk-size-bits N    announced chunk size, log2 (default 26)\n"
         "  --chunkserver IP:PORT[:VERSION]  a chunkserver to list and to name as the location\n"
         "                         of every chunk (repeatable)\n"
         "  --no-token             register sessions without a session token\n"
         "  --no-advertiser        clusters only: no dedicated advertiser; use server 0's port\n"
         "  --kerberos-keytab PATH accept Kerberos logins for the service keys of PATH\n"
         "  --tls-ca-out PATH      accept TLS logins (server certificate for \"localhost\");\n"
         "                         write the CA certificate (PEM) to PATH\n"
         "  --trace                print every received packet on standard error\n";
}

}  // namespace qar::testbed
