// qar-tool: one request to a master proxy, as a companion tool would send it, for tests that run it
// as another user (setpriv --reuid=65534 --regid=65534 --clear-groups qar-tool ...) and for people.
//
//   qar-tool (--port N | --socket PATH) keepalive
//   qar-tool (--port N | --socket PATH) get-flags UID GID PATH
//   qar-tool (--port N | --socket PATH) set-permissions UID GID PATH [GID...]
//   qar-tool (--port N | --socket PATH) forward TYPE
//
// Prints one line: "reply type=<t> version=<v> status=<s or ->", "closed", "no reply" or
// "connect failed: <reason>". Exits 0 after a reply, 1 after a close or silence, 2 when it could not
// connect or was used wrongly.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "testbed/tool/tool_client.h"

using namespace qar::testbed;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: qar-tool (--port N | --socket PATH) (keepalive | get-flags UID GID PATH |\n"
               "       set-permissions UID GID PATH [GID...] | forward TYPE)\n");
  return 2;
}

uint32_t number(const std::string& text) { return static_cast<uint32_t>(std::stoul(text)); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) return usage();
  TestbedPacket request;
  try {
    const std::string& command = args[2];
    const ToolIdentity caller = args.size() >= 5 ? ToolIdentity{number(args[3]), number(args[4]),
                                                                static_cast<uint32_t>(::getpid())}
                                                 : ToolIdentity{};
    if (command == "keepalive") {
      request = tool_request::keepAlive();
    } else if (command == "get-flags" && args.size() == 6) {
      request = tool_request::subtreeGetFlags(caller, args[5]);
    } else if (command == "set-permissions" && args.size() >= 6) {
      std::vector<uint32_t> groups;
      for (size_t i = 6; i < args.size(); ++i) groups.push_back(number(args[i]));
      request = tool_request::setPermissions(args[5], caller, groups, {});
    } else if (command == "forward" && args.size() == 4) {
      request = tool_request::forwarded(number(args[3]), 0, {1, 2, 3, 4});
    } else {
      return usage();
    }
  } catch (const std::exception&) {
    return usage();
  }
  try {
    ToolClient tool = args[0] == "--port"     ? ToolClient::overTcp(static_cast<uint16_t>(number(args[1])))
                      : args[0] == "--socket" ? ToolClient::overUnixSocket(args[1])
                                              : throw std::invalid_argument("endpoint");
    tool.send(request);
    std::optional<TestbedPacket> reply = tool.receive(std::chrono::seconds(10));
    if (!reply) {
      std::printf("%s\n", tool.waitForClose(std::chrono::seconds(10)) ? "closed" : "no reply");
      return 1;
    }
    if (reply->type == 0 || !reply->isNewStyle() || reply->type > 20000 || reply->type < 10000) {
      std::printf("reply type=%u version=- status=-\n", reply->type);
      return 0;
    }
    const ToolReply decoded = ToolReply::decode(*reply);
    std::printf("reply type=%u version=%u status=%s\n", decoded.type, decoded.version,
                decoded.status ? std::to_string(*decoded.status).c_str() : "-");
    return 0;
  } catch (const std::invalid_argument&) {
    return usage();
  } catch (const std::exception& e) {
    std::printf("connect failed: %s\n", e.what());
    return 2;
  }
}
