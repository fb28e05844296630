// Connections that hold a worker: idle keep-alive connections and clients that send their
// request a line at a time. However many there are, a new client is answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "server_support.h"

namespace {

using namespace servertest;

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ServerSlowClients, ManyIdleAndTricklingConnectionsDoNotKeepANewClientWaiting) {
  tqvtest::TempDir dir;
  writeDoc(dir.file("a.tqv"), DocSpec{});
  tqvserver::set_file_model(dir.file("a.tqv"), tqvserver::shellProviderSettings());
  tqvserver::ServerOptions o;
  o.resDir = "/nonexistent-res-folder";
  o.workers = 4;  // few, so that the connections below would hold every one of them
  tqvserver::ViewerServer server(o);
  const int port = server.bind();
  std::thread serving([&] { server.listen(); });

  // Idle connections (nothing sent) and connections that send one header line now and then.
  std::vector<int> idle, trickling;
  for (int i = 0; i < 8; ++i) idle.push_back(connectTo(port));
  const std::string start =
      "GET /api/v1/image_metadata?doc_id=x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (int i = 0; i < 8; ++i) {
    trickling.push_back(connectTo(port));
    ASSERT_EQ(::send(trickling.back(), start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : trickling) (void)::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // A new client is answered while all of them are still open; a client that waited for a
  // worker would see its read time out.
  httplib::Client c("127.0.0.1", port);
  c.set_default_headers({{"X-TQV-Key", server.key()}});
  c.set_read_timeout(3, 0);
  for (int i = 0; i < 3; ++i) {
    auto r = c.Get("/api/v1/image_metadata?doc_id=x");
    ASSERT_TRUE(r) << "no answer while 16 connections hold workers";
    EXPECT_EQ(r->status, 200);
  }
  stop = true;
  trickle.join();
  for (int fd : idle) ::close(fd);
  for (int fd : trickling) ::close(fd);
  server.stop();
  serving.join();
}

}  // namespace
