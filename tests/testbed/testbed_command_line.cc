/*
 * Turns the test server's argument strings into one settings object, and that object into the
 * options a local cluster takes. Parsing runs in two stages: a loop reads the arguments left to
 * right and checks each value alone, then a run of checks compares options with one another, which
 * has to wait because they may come in any order. The small parsers in the unnamed namespace split
 * colon-separated values and send their numbers through one strict number reader. Rejections made
 * here are thrown as std::invalid_argument with the option or argument in the text, so the caller
 * gets a complete result or none. The conversion to cluster options relies on the combinations
 * having been checked already.
 */
#include "testbed/testbed_command_line.h"

#include "testbed/chunkserver/chunk_faults.h"
#include "testbed/cluster_control.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace qar::testbed {

namespace {

// Reads TEXT as a plain decimal number from 0 to MAX; OPTION serves the error message alone.
// Callers that narrow the result to uint8_t, uint16_t or uint32_t pass a MAX that fits the target,
// which is what keeps their casts from cutting off bits.
unsigned long parseNumber(const std::string& option, const std::string& text, unsigned long max) {
  unsigned long value = 0;
  // std::from_chars skips no blanks and takes no plus sign, and for an unsigned type no minus sign
  // either, so " 5", "+5" and "-5" fail.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Three separate failures: no digits or a value too large for the type (ec), characters left
  // over after the digits, as in "80x" (end), and a number above the caller's limit. Empty text
  // falls under the first.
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
  // inet_pton takes dotted decimal alone and looks up no names, so "localhost" is refused here. It
  // returns 1 on success.
  if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &address) != 1) {
    throw std::invalid_argument("--chunkserver: bad IPv4 address in '" + text + "'");
  }
  entry.ip = ntohl(address.s_addr);
  std::string rest = text.substr(colon + 1);
  size_t second = rest.find(':');
  // Without a second colon, second is npos and substr returns the whole of rest, so one expression
  // serves both forms.
  entry.port = static_cast<uint16_t>(parseNumber("--chunkserver", rest.substr(0, second), 65535));
  // Stands unless the text carries a version of its own, which replaces it below.
  entry.version = kTestbedProtocolVersion;
  if (second != std::string::npos) {
    auto version = TestbedVersion::parse(rest.substr(second + 1));
    if (!version) throw std::invalid_argument("--chunkserver: bad version in '" + text + "'");
    entry.version = *version;
  }
  return entry;
}

// The fields of TEXT separated by colons.
std::vector<std::string> fields(const std::string& text) {
  // The result has one element more than TEXT has colons: empty text gives one empty string and
  // "a::b" gives three with an empty middle. Callers can therefore check the form by size, but
  // must reject empty fields themselves.
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    // For the last field colon is npos; colon - start is then still a huge count, which substr
    // cuts to the end of the text. After a trailing colon start equals the text's size, which
    // substr accepts and answers with an empty string.
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

// ID:VERSION:LENGTH:SEED
TestbedChunk parseChunk(const std::string& text) {
  const std::vector<std::string> f = fields(text);
  // An exact count keeps the indexing below in range and also refuses surplus fields. Empty fields
  // pass here and fail in parseNumber.
  if (f.size() != 4) {
    throw std::invalid_argument("--chunk: expected ID:VERSION:LENGTH:SEED, got '" + text + "'");
  }
  TestbedChunk chunk;
  chunk.chunkId = parseNumber("--chunk", f[0], UINT64_MAX);
  chunk.version = static_cast<uint32_t>(parseNumber("--chunk", f[1], UINT32_MAX));
  chunk.length = static_cast<uint32_t>(parseNumber("--chunk", f[2], ChunkContents::kMaxLength));
  chunk.seed = parseNumber("--chunk", f[3], UINT64_MAX);
  // Checked after parsing because parseNumber has an upper limit but no lower one.
  if (chunk.chunkId == 0) throw std::invalid_argument("--chunk: chunk id 0 means no chunk");
  return chunk;
}

// Files are made in memory.
constexpr unsigned long kMaxFileLength = 1ul << 30;

// NAME:LENGTH:SEED[:N+M]
TestbedFile parseFile(const std::string& text) {
  const std::vector<std::string> f = fields(text);
  // The stripe field is optional: "a:1000:7" is a file of standard copies, "a:1000:7:4+2" a stripe
  // with 4 data and 2 parity parts. A name cannot contain a colon, since it would count as another
  // field.
  if (f.size() != 3 && f.size() != 4) {
    throw std::invalid_argument("--file: expected NAME:LENGTH:SEED[:N+M], got '" + text + "'");
  }
  TestbedFile file;
  file.name = f[0];
  if (file.name.empty()) throw std::invalid_argument("--file: empty name in '" + text + "'");
  file.length = parseNumber("--file", f[1], kMaxFileLength);
  file.seed = parseNumber("--file", f[2], UINT64_MAX);
  // With three fields the part counts keep their defaults; later checks read a dataParts of 0 as
  // standard copies.
  if (f.size() == 4) {
    // Splits at the first plus sign. In "4+2+1" the parity text is "2+1", which parseNumber
    // refuses for its leftover characters; "4+" fails for its empty second half.
    const size_t plus = f[3].find('+');
    if (plus == std::string::npos)
      throw std::invalid_argument("--file: expected N+M, got '" + f[3] + "'");
    file.dataParts = static_cast<uint8_t>(
        parseNumber("--file", f[3].substr(0, plus), goal_limits::kMaxDataParts));
    file.parityParts = static_cast<uint8_t>(
        parseNumber("--file", f[3].substr(plus + 1), goal_limits::kMaxParityParts));
    // Rules out an explicit 0 as well, so a written stripe cannot be mistaken for the
    // standard-copy case.
    if (file.dataParts < goal_limits::kMinDataParts) {
      throw std::invalid_argument("--file: a stripe has at least 2 data parts, got '" + f[3] + "'");
    }
  }
  return file;
}

}  // namespace

// ARGS holds the arguments without the program name, as --control is expected at index 0. A
// single-valued option given twice keeps its last value, while --chunkserver, --chunk, --file and
// --master-side add to their lists.
TestbedCommandLine parseTestbedCommandLine(const std::vector<std::string>& args) {
  TestbedCommandLine result;
  for (size_t i = 0; i < args.size(); ++i) {
    // Bound before value() moves i on, so it still names the option, not its value, when a message
    // is built afterwards.
    const std::string& option = args[i];
    // Takes the next argument as the option's value and advances the shared index past it, so the
    // loop does not read it as an option. A branch must call it once per value. The next argument
    // is taken whatever it looks like, even when it starts with "--".
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw std::invalid_argument(option + ": missing value");
      return args[++i];
    };
    if (option == "--help" || option == "-h") {
      // Sets a flag and goes on: later arguments are still parsed and the checks after the loop
      // still run, so a mistake elsewhere throws even when help was asked for.
      result.help = true;
    } else if (option == "--control") {
      // Whatever follows DIR belongs to the command, so options before it would have no meaning;
      // requiring index 0 refuses them.
      if (i != 0) throw std::invalid_argument("--control: comes first and alone: --control DIR VERB [N]");
      result.controlDir = value();
      if (result.controlDir.empty()) throw std::invalid_argument("--control: empty directory");
      // value() has left i on DIR, hence the extra 1: with "--control DIR VERB N", i is 1 and the
      // copy starts at index 2, giving VERB and N. The words may be empty if DIR was the last
      // argument.
      result.controlWords.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      parseControlCommand(result.controlWords);
      // Leaves before the checks on combinations, which concern starting servers and not sending a
      // command.
      return result;
    } else if (option == "--big-file-length") {
      result.bigFileLength = parseNumber(option, value(), kMaxFileLength);
      // Zero is refused because the code below reads a bigFileLength of 0 as "not given".
      if (result.bigFileLength == 0) throw std::invalid_argument("--big-file-length: at least 1");
    } else if (option == "--s3-big-file-length") {
      // Zero is a valid request here, for no such file, so it is not refused and is later copied
      // without a test.
      result.s3BigFileLength = parseNumber(option, value(), kMaxFileLength);
    } else if (option == "--data-dir") {
      result.world.dataDir = value();
      // The directory is kept both for the whole world and in the chunkserver settings, so the two
      // must be set together.
      result.world.chunkserver.dataDir = result.world.dataDir;
      if (result.world.dataDir.empty()) throw std::invalid_argument("--data-dir: empty directory");
    } else if (option == "--processes") {
      result.processes = true;
    } else if (option == "--supervised") {
      result.supervised = true;
    } else if (option == "--master-side") {
      const std::string& text = value();
      // The condition is <= so that an empty last item is still parsed and refused. "9001,9002"
      // has size 9 and gives starts 0, 5 and 10, where the loop ends; "9001," has size 5, so start
      // 5 yields an empty text and throws. Success thus leaves at least one port, and a non-empty
      // list can stand for the option having been given.
      for (size_t start = 0; start <= text.size();) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        result.masterSidePorts.push_back(
            static_cast<uint16_t>(parseNumber(option, text.substr(start, comma - start), 65535)));
        start = comma + 1;
      }
    } else if (option == "--master-index") {
      // Limits the index by the largest possible cluster; comparing it with --masters waits until
      // the loop is done, as that option may come later.
      result.masterIndex = parseNumber(option, value(), kMaxTopologyNodes - 1);
    } else if (option == "--shadow") {
      result.shadow = true;
    } else if (option == "--hold-replication") {
      result.holdReplication = true;
    } else if (option == "--no-packet-log") {
      result.world.chunkserver.logPackets = false;
      result.world.master.logPackets = false;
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
      // Records that the option was given, since the version alone cannot tell a chosen value from
      // the default. The cluster conversion uses the flag to decide whether to replace its own
      // default.
      result.versionGiven = true;
    } else if (option == "--heartbeat-ms") {
      result.world.master.heartbeatPeriod =
          std::chrono::milliseconds(parseNumber(option, value(), 3600000));
    } else if (option == "--chunk-size-bits") {
      // The wide range is for servers run without a cluster; a narrower one for clusters is
      // applied after the loop.
      result.world.master.chunkSizeBits = static_cast<uint8_t>(parseNumber(option, value(), 63));
      result.chunkSizeBitsGiven = true;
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
    } else if (option == "--chunkservers") {
      result.world.chunkservers = parseNumber(option, value(), 64);
    } else if (option == "--chunkserver-port") {
      result.world.chunkserver.port = static_cast<uint16_t>(parseNumber(option, value(), 65535));
    } else if (option == "--cluster") {
      result.clusterDir = value();
      if (result.clusterDir.empty()) throw std::invalid_argument("--cluster: empty directory");
    } else if (option == "--chunkserver-only") {
      result.chunkserverOnly = true;
    } else if (option == "--sink") {
      result.world.chunkserver.sink = true;
      // Turns off the chunkservers' log and leaves the master's setting alone, unlike
      // --no-packet-log, which clears both.
      result.world.chunkserver.logPackets = false;
    } else if (option == "--chunk") {
      result.chunks.push_back(parseChunk(value()));
    } else if (option == "--file") {
      result.files.push_back(parseFile(value()));
    } else if (option == "--write-locks") {
      const std::string& text = value();
      if (text == "standard") {
        result.world.writeLocks = WriteLockLocations::kStandardCopies;
      } else if (text == "two-widths") {
        result.world.writeLocks = WriteLockLocations::kTwoWidths;
      } else if (text == "none") {
        result.world.writeLocks = WriteLockLocations::kNone;
      } else {
        throw std::invalid_argument("--write-locks: expected standard, two-widths or none, got '" + text + "'");
      }
    } else if (option == "--trace") {
      result.world.master.trace = true;
      result.world.chunkserver.trace = true;
    } else {
      throw std::invalid_argument("unknown argument '" + option + "'");
    }
  }
  // From here on, options are checked against each other.
  if (!result.masterSidePorts.empty() && (result.clusterDir.empty() || result.processes)) {
    throw std::invalid_argument("--master-side: only with --cluster, without --processes");
  }
  // Index 0 equals the default, so "--master-index 0" without --master-side goes unnoticed and
  // changes nothing.
  if ((result.shadow || result.holdReplication || result.masterIndex != 0) && result.masterSidePorts.empty()) {
    // Later assignments win, so with several of these options the message names --shadow first,
    // then --hold-replication, then --master-index.
    std::string option = "--master-index";
    if (result.holdReplication) option = "--hold-replication";
    if (result.shadow) option = "--shadow";
    throw std::invalid_argument(option + ": only with --master-side");
  }
  // Indexes count from 0: with --masters 3 the valid ones are 0 to 2. The default index 0 passes
  // because --masters refuses 0.
  if (result.masterIndex >= result.world.masters) {
    throw std::invalid_argument("--master-index: the cluster has " + std::to_string(result.world.masters) + " masters");
  }
  if (!result.clusterDir.empty() && (result.chunkserverOnly || !result.files.empty())) {
    throw std::invalid_argument("--cluster: seeds its own files; no --file or --chunkserver-only");
  }
  // A count of 0 means the number was left open, and the cluster then uses its own default, so it
  // must not be compared with 6. A 4+2 stripe puts its six parts on different chunkservers.
  if (!result.clusterDir.empty() && result.world.chunkservers != 0 && result.world.chunkservers < 6) {
    throw std::invalid_argument("--cluster: needs at least 6 chunkservers for its 4+2 stripes");
  }
  if (!result.clusterDir.empty() && !result.world.dataDir.empty()) {
    throw std::invalid_argument("--data-dir: a cluster keeps its chunkservers' data in its own directory");
  }
  if ((result.processes || result.bigFileLength != 0) && result.clusterDir.empty()) {
    throw std::invalid_argument(std::string(result.processes ? "--processes" : "--big-file-length") +
                                ": only with --cluster");
  }
  // Tested only when the option was given, because otherwise the world's value is not passed to
  // the cluster. The limits are powers of two: 1 << 16 is 65536 bytes and 1 << 26 is 67108864.
  if (!result.clusterDir.empty() && result.chunkSizeBitsGiven &&
      (result.world.master.chunkSizeBits < 16 || result.world.master.chunkSizeBits > 26)) {
    throw std::invalid_argument("--chunk-size-bits: a cluster's chunks are 64 KiB (16) to 64 MiB (26)");
  }
  if (result.chunkserverOnly && !result.files.empty()) {
    throw std::invalid_argument("--file: needs a master, not --chunkserver-only");
  }
  // Four is one chunkserver for the standard copy plus three for the 2+1 stripe. Clusters are
  // exempt: their count here is either 0, meaning their default, or at least 6 by the check above.
  if (result.world.writeLocks == WriteLockLocations::kTwoWidths && result.world.chunkservers < 4 &&
      result.clusterDir.empty()) {
    throw std::invalid_argument("--write-locks two-widths: needs 4 chunkservers (--chunkservers)");
  }
  for (const TestbedFile& file : result.files) {
    // Standard copies need one chunkserver; a stripe needs one per part, so 4+2 needs 6. Since
    // --chunkservers defaults to 0, --file has to come with that option.
    const size_t needed = file.dataParts == 0 ? 1 : size_t{file.dataParts} + file.parityParts;
    if (result.world.chunkservers < needed) {
      throw std::invalid_argument("--file " + file.name + ": needs " + std::to_string(needed) +
                                  " chunkservers (--chunkservers)");
    }
  }
  return result;
}

// Carries the parsed settings over to a cluster. Where zero, an empty string or an unset "given"
// flag means the user said nothing, the assignment is skipped and the default of
// LocalClusterOptions stays; the other fields are copied as they are. Expects a command line that
// passed the checks in parseTestbedCommandLine.
LocalClusterOptions clusterOptionsOf(const TestbedCommandLine& commandLine) {
  LocalClusterOptions options;
  options.dir = commandLine.clusterDir;
  options.masters = commandLine.world.masters;
  if (commandLine.world.chunkservers != 0) options.chunkservers = commandLine.world.chunkservers;
  options.port = commandLine.world.master.port;
  if (!commandLine.world.master.user.empty()) options.user = commandLine.world.master.user;
  if (!commandLine.world.master.password.empty()) options.password = commandLine.world.master.password;
  if (commandLine.chunkSizeBitsGiven) options.chunkSizeBits = commandLine.world.master.chunkSizeBits;
  if (commandLine.versionGiven) options.version = commandLine.world.master.version;
  options.sink = commandLine.world.chunkserver.sink;
  // The cluster has one switch for both kinds of server, so either one being off turns it off.
  // --sink clears the chunkservers' half and thereby silences the masters' log too.
  options.logPackets = commandLine.world.master.logPackets && commandLine.world.chunkserver.logPackets;
  options.writeLocks = commandLine.world.writeLocks;
  options.chunkserverPort = commandLine.world.chunkserver.port;
  options.processes = commandLine.processes;
  // Every master runs in a process of its own too.
  options.masterProcess = commandLine.processes;
  // Empty for an ordinary cluster; ports are present when this process runs just the master side.
  options.chunkserverPorts = commandLine.masterSidePorts;
  options.masterIndex = commandLine.masterIndex;
  options.shadow = commandLine.shadow;
  options.replicationHeld = commandLine.holdReplication;
  if (commandLine.bigFileLength != 0) options.bigFileLength = commandLine.bigFileLength;
  // Copied without a test for 0, unlike the line above, because 0 asks for no file.
  options.s3BigFileLength = commandLine.s3BigFileLength;
  return options;
}

// Builds the help text anew on each call. The lists of control verbs and chunk faults come from
// controlUsage and chunkFaultUsage, so they follow those functions; the option names, defaults and
// limits are typed in by hand and have to be changed together with the parser.
std::string testbedUsage() {
  return "usage: qar-testbed [options]\n"
         "       qar-testbed --control DIR VERB [N]\n"
         "Runs a test master (or a test HA cluster) and test chunkservers on 127.0.0.1 until\n"
         "SIGINT or SIGTERM; or, with --chunkserver-only, one test chunkserver alone; or sends\n"
         "one command to the cluster running in DIR (see --control).\n"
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
         "  --chunkservers N       test chunkservers to run (default 0); they come first in\n"
         "                         the chunkserver list and hold every chunk's standard copy\n"
         "  --chunkserver-port P   first chunkserver port (0: any free ports, default)\n"
         "  --chunkserver-only     run one chunkserver alone (no master)\n"
         "  --sink                 chunkservers check and answer writes but keep neither their\n"
         "                         bytes nor a log of packets (for benchmarks)\n"
         "  --chunk ID:VERSION:LENGTH:SEED  every chunkserver holds this chunk: LENGTH bytes\n"
         "                         made from SEED, every part of it (repeatable)\n"
         "  --file NAME:LENGTH:SEED[:N+M]  a file in the root of LENGTH bytes made from SEED:\n"
         "                         standard copies on every chunkserver, or an N+M stripe on\n"
         "                         the first N+M chunkservers (repeatable)\n"
         "  --cluster DIR          the whole world: masters (--masters), chunkservers (default 6),\n"
         "                         the object-store test server; seeds /plain (2 copies), /ec\n"
         "                         (4+2 stripes), /one (1 copy, on chunkserver 0) and /s3\n"
         "                         (object-store files), where new files take their directory's\n"
         "                         goal; chunks of 1 MiB unless --chunk-size-bits says (16 to 26);\n"
         "                         --sink, --version, --write-locks, --port, --chunkserver-port,\n"
         "                         --user and --password apply; writes DIR/cluster.env (addresses,\n"
         "                         process ids) and DIR/password; serves DIR/control.sock; prints\n"
         "                         one ready line\n"
         "  --processes            with --cluster: each chunkserver a process of its own\n"
         "                         (qar-testbed --chunkserver-only, restarted on its port); each\n"
         "                         master too (--master-side), keeping the volume in DIR/master\n"
         "                         across restarts; with --masters 2 or more the active master\n"
         "                         and the shadows, behind a topology advertiser in the cluster's\n"
         "                         process\n"
         "  --master-side P0,P1,.. with --cluster: only the master side of a cluster whose\n"
         "                         chunkservers listen on these ports (run by --processes)\n"
         "  --master-index I       with --master-side: master I of the cluster's --masters\n"
         "  --shadow               with --master-side: start as a shadow\n"
         "  --hold-replication     with --master-side: start with replication held\n"
         "  --data-dir DIR         chunkservers keep written parts in files there (chunkserver i\n"
         "                         in DIR/chunkserver-i; with --chunkserver-only, in DIR), found\n"
         "                         again at the next start; --cluster keeps them in its DIR\n"
         "  --big-file-length N    with --cluster: /plain/big.bin and /ec/big.bin are N bytes\n"
         "                         (default 2.5 MiB)\n"
         "  --s3-big-file-length N with --cluster: /s3/big.bin is N bytes (default 256 MiB; 0: none,\n"
         "                         for a cluster that has to start fast)\n"
         "  --no-packet-log        servers keep no log of packets (long runs)\n"
         "  --supervised           with --chunkserver-only or --master-side: end when standard\n"
         "                         input closes\n"
         "  --control DIR VERB [N] send one command to the cluster running in DIR; prints its\n"
         "                         answer, exits 0 when it is \"ok ...\". Verbs:\n" +
         controlUsage() + "    FAULT of fault-chunkserver, one of:\n" + chunkFaultUsage() +
         "  --write-locks W        locations a write lock of a new chunk names: standard\n"
         "                         (a standard copy on every chunkserver, default), two-widths\n"
         "                         (a standard copy on chunkserver 0 beside a 2+1 stripe on\n"
         "                         chunkservers 1 to 3; needs 4) or none\n"
         "  --trace                print every received packet on standard error\n";
}

}  // namespace qar::testbed
