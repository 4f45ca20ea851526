// A home router's UPnP side as a process of its own, for tests that run it in
// a network namespace: the SSDP responder (multicast 239.255.255.250:1900)
// and the WANIPConnection:1 service (device description and SOAP control
// URL) that a UPnP client talks to. Prints one line per control action it
// got, with its arguments, so a test sees what was asked.
//
//   zarvo-fake-igd <LAN address> [--external <text>] [--reserve <port>]
//                  [--no-any] [--map-delay <ms>]
//
// --external: what GetExternalIPAddress answers (default 203.0.113.5);
// --reserve: the port AddAnyPortMapping reserves (default 40000);
// --no-any: AddAnyPortMapping is answered 401 Invalid Action, as gateways of
// the first WANIPConnection version do; --map-delay: the mapping answers
// come this late. Runs until its standard input closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Plays the gateway for a UPnP client. main binds an HTTP socket and an SSDP socket on the LAN
// address, prints "ready", then polls both together with standard input. A matching search is
// answered with the HTTP address. Each accepted connection gets a thread running serve_http, which
// returns the device description or answers one SOAP action. The threads share the Config, which
// no longer changes once polling starts, and out_mu, which keeps the printed lines whole.
std::mutex out_mu;
// The main thread reports searches and the workers report actions, so each line is written under
// the lock. std::endl flushes it, so a test reading through a pipe sees it at once and not when a
// buffer fills.
void say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

// Takes the first opening text and the first closing text after it. A missing marker and an empty
// element both give an empty string, so a caller that must tell them apart has to look for the
// opening text itself, as serve_http does for the arguments.
std::string between(const std::string& s, const std::string& open, const std::string& close) {
  const size_t a = s.find(open);
  if (a == std::string::npos) return {};
  const size_t b = s.find(close, a + open.size());
  if (b == std::string::npos) return {};
  return s.substr(a + open.size(), b - a - open.size());
}

// Filled by main before the first worker starts and only read afterwards, which is why the workers
// need no lock. external and reserve are kept as text and put into the answers unchecked, so a
// test can also send values that are no address or port.
struct Config {
  std::string lan;
  std::string external = "203.0.113.5";
  std::string reserve = "40000";
  bool no_any = false;
  int map_delay_ms = 0;
  uint16_t http_port = 0;
};

// Used both in the device description and as the XML namespace of successful answers, so the two
// agree.
constexpr const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The service sits two devices deep, under WANDevice and then WANConnectionDevice, so a client
// must walk the nested lists to find it. The control URL is relative and has to be resolved
// against the address given in the search answer.
std::string description(const Config& c) {
  (void)c;
  return std::string(
             "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
             "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
             "</deviceType><friendlyName>Fake router</friendlyName><UDN>uuid:fake-igd</UDN><deviceList><device>"
             "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><UDN>uuid:fake-wan</UDN><serviceList>"
             "<service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
             "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>"
             "<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>"
             "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
             "<UDN>uuid:fake-wanconn</UDN><serviceList><service><serviceType>") +
         kService +
         "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>"
         "<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device>"
         "</deviceList></device></deviceList></device></root>";
}

// The answer element is the action's name with "Response" added: GetStatusInfo becomes
// u:GetStatusInfoResponse. The body is inserted as it is, so the caller passes finished XML.
std::string soap_ok(const std::string& action, const std::string& body) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         action + "Response xmlns:u=\"" + kService + "\">" + body + "</u:" + action + "Response></s:Body></s:Envelope>";
}

// The UPnP error code travels inside the fault's detail and is separate from the HTTP status,
// which the callers set to 500.
std::string soap_fault(int code, const std::string& text) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault><faultcode>s:Client"
         "</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
         "<errorCode>" +
         std::to_string(code) + "</errorCode><errorDescription>" + text +
         "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

// The reason phrase knows two cases: 200 is OK, every other status is Internal Server Error.
// MSG_NOSIGNAL matters because a client that has already hung up would otherwise end the whole
// process with SIGPIPE.
void reply(int fd, int status, const std::string& body, const char* type) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
                  "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body;
  (void)!::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
}

// Handles one request per connection; the caller closes fd afterwards. It returns without an
// answer when the client stops sending too early.
void serve_http(int fd, const Config& c) {
  std::string req;
  char buf[4096];
  for (;;) {
    // TCP may deliver the request in pieces, so after each read the buffer is checked again for a
    // full head and body. With the blank line at offset 100 and a length of 50, reading goes on
    // until 154 bytes are there.
    const size_t head_end = req.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string lower = req.substr(0, head_end);
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The head was cut before its last line break, so one is added back; otherwise a
      // Content-Length in the last header would have no end to find. The search runs on a
      // lowercase copy because header names may come in any case.
      const std::string len_text = between(lower + "\r\n", "content-length:", "\r\n");
      const size_t len = len_text.empty() ? 0 : std::stoul(len_text);
      if (req.size() >= head_end + 4 + len) break;
    }
    pollfd p{fd, POLLIN, 0};
    // The limit of 5 seconds applies to each wait, not to the whole request. It also keeps a
    // silent client from holding up the join at the end of main.
    if (::poll(&p, 1, 5000) <= 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  // The path is not looked at, so every GET receives the device description.
  if (req.rfind("GET ", 0) == 0) {
    reply(fd, 200, description(c), "text/xml");
    return;
  }
  const std::string body = req.substr(req.find("\r\n\r\n") + 4);
  // The action follows the # in the SOAPAction header: "urn:...:1#AddPortMapping" gives
  // AddPortMapping. The headers come before the body, so theirs is the first # met.
  std::string action = between(req, "#", "\"");
  std::string args;
  // Arguments are printed in the order of this list, whatever their order in the body, so a test
  // can compare whole lines. One that is absent is left out, while an empty one still shows as
  // "NewRemoteHost=".
  for (const char* tag : {"NewRemoteHost", "NewExternalPort", "NewProtocol", "NewInternalPort", "NewInternalClient",
                          "NewEnabled", "NewPortMappingDescription", "NewLeaseDuration"}) {
    const std::string open = std::string("<") + tag + ">";
    if (body.find(open) != std::string::npos)
      args += std::string(" ") + tag + "=" + between(body, open, std::string("</") + tag + ">");
  }
  // Printed before any delay or answer, so a test can see the request while its client is still
  // waiting.
  say("action " + action + args);
  if (action == "GetStatusInfo") {
    reply(fd, 200,
          soap_ok(action, "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                          "</NewLastConnectionError><NewUptime>1000</NewUptime>"),
          "text/xml");
  } else if (action == "GetExternalIPAddress") {
    reply(fd, 200, soap_ok(action, "<NewExternalIPAddress>" + c.external + "</NewExternalIPAddress>"), "text/xml");
  } else if (action == "AddAnyPortMapping" || action == "AddPortMapping") {
    // Only this connection's thread sleeps; searches and other requests are still served. The
    // delay comes before a refusal too.
    if (c.map_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(c.map_delay_ms));
    // With no_any only AddAnyPortMapping is refused. AddPortMapping still succeeds, so a client's
    // fallback to it can be tested.
    if (action == "AddAnyPortMapping" && c.no_any)
      reply(fd, 500, soap_fault(401, "Invalid Action"), "text/xml");
    else if (action == "AddAnyPortMapping")
      reply(fd, 200, soap_ok(action, "<NewReservedPort>" + c.reserve + "</NewReservedPort>"), "text/xml");
    else
      reply(fd, 200, soap_ok(action, ""), "text/xml");
  } else if (action == "DeletePortMapping") {
    reply(fd, 200, soap_ok(action, ""), "text/xml");
  } else {
    reply(fd, 500, soap_fault(401, "Invalid Action"), "text/xml");
  }
}

}  // namespace

// Each setup failure has its own exit code: 2 for bad arguments, 3 for the HTTP socket, 4 for the
// SSDP port, 5 for joining the multicast group.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: zarvo-fake-igd <LAN address> [options]\n";
    return 2;
  }
  Config c;
  c.lan = argv[1];
  // An unknown option, or one whose value is missing at the end of the line, is skipped without a
  // message.
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--external" && i + 1 < argc) c.external = argv[++i];
    else if (a == "--reserve" && i + 1 < argc) c.reserve = argv[++i];
    else if (a == "--no-any") c.no_any = true;
    else if (a == "--map-delay" && i + 1 < argc) c.map_delay_ms = std::stoi(argv[++i]);
  }
  in_addr lan{};
  if (::inet_pton(AF_INET, c.lan.c_str(), &lan) != 1) return 2;

  const int http = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in ha{};
  ha.sin_family = AF_INET;
  ha.sin_addr = lan;
  int one = 1;
  ::setsockopt(http, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port was left at 0, so the kernel picks a free one; getsockname then reads it back for the
  // LOCATION header.
  if (::bind(http, reinterpret_cast<sockaddr*>(&ha), sizeof ha) != 0 || ::listen(http, 16) != 0) return 3;
  socklen_t hl = sizeof ha;
  ::getsockname(http, reinterpret_cast<sockaddr*>(&ha), &hl);
  c.http_port = ntohs(ha.sin_port);

  const int ssdp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::setsockopt(ssdp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(1900);
  // Searches are addressed to the multicast group, and a socket bound to the LAN address would not
  // receive them on Linux.
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(ssdp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 4;
  ip_mreq mreq{};
  ::inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
  // Joins on the interface that owns the LAN address instead of the one the routing table would
  // choose.
  mreq.imr_interface = lan;
  if (::setsockopt(ssdp, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return 5;

  // Comes after both sockets are bound and the group is joined, so a search sent once this line is
  // read is not lost.
  std::cout << "ready" << std::endl;
  std::vector<std::thread> workers;
  for (;;) {
    pollfd p[3] = {{ssdp, POLLIN, 0}, {http, POLLIN, 0}, {0, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) break;
    // Any event counts, since a closed pipe may report only a hang-up. Input that does arrive is
    // read and dropped; end of file or an error ends the loop.
    if (p[2].revents) {
      char b[256];
      if (::read(0, b, sizeof b) <= 0) break;
    }
    if (p[0].revents & POLLIN) {
      char b[2048];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(ssdp, b, sizeof b - 1, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) {
        const std::string m(b, static_cast<size_t>(n));
        // Only a search naming this device type is answered; one for all devices gets nothing.
        if (m.rfind("M-SEARCH", 0) == 0 && m.find("InternetGatewayDevice:1") != std::string::npos) {
          say("search");
          // Goes straight back to the sender's address and port, not to the group. LOCATION
          // carries the port the kernel chose.
          const std::string r = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
                                "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nUSN: uuid:fake-igd::"
                                "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nEXT:\r\nSERVER: Linux UPnP/1.1 "
                                "fake/1\r\nLOCATION: http://" +
                                c.lan + ":" + std::to_string(c.http_port) + "/rootDesc.xml\r\n\r\n";
          ::sendto(ssdp, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
    }
    if (p[1].revents & POLLIN) {
      const int fd = ::accept4(http, nullptr, nullptr, SOCK_CLOEXEC);
      // fd is captured by value because it ends with this pass of the loop, and c by reference
      // because it outlives the workers.
      if (fd >= 0)
        workers.emplace_back([fd, &c] {
          serve_http(fd, c);
          ::close(fd);
        });
    }
  }
  // The workers refer to c on this stack, so they must finish before main returns. A mapping
  // answer still being delayed is waited for.
  for (auto& t : workers) t.join();
  return 0;
}
