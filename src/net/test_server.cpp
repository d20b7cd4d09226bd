#include "net/test_server.h"

namespace sorn::net {
namespace {

// Enough for four parallel downloads plus several handlers stalled on purpose.
constexpr size_t kWorkerThreads = 16;
constexpr auto kStopPollInterval = std::chrono::milliseconds(5);

}  // namespace

TestServer::TestServer(Handler handler, std::string host, int port)
    : server_(std::make_unique<httplib::Server>()), host_(std::move(host)) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server_->Get(".*", [h = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    h(req, res);
    // cpp-httplib would gzip text responses on its own whenever the client offers gzip, and
    // its deflater holds back streamed bytes; handlers that want compression do it themselves.
    // The request object is cpp-httplib's own non-const local, so this write is sound.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  });
  if (port == 0)
    port = server_->bind_to_any_port(host_);
  else if (!server_->bind_to_port(host_, port))
    port = 0;
  if (port <= 0)
    return;  // port 0: every request fails to connect, which the caller reports
  port_ = port;

  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([server = server_.get(), ended] {
    server->listen_after_bind();
    ended->store(true);
  });
  // stop() only reaches a server that has entered its accept loop.
  while (!server_->is_running() && !ended->load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  stop();
}

std::string TestServer::baseUrl() const {
  return "http://" + host_ + ":" + std::to_string(port_);
}

void TestServer::stop() {
  stopping_.store(true);
  server_->stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

bool TestServer::sleepUnlessStopping(std::chrono::milliseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  while (!stopping_.load()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until)
      return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kStopPollInterval, until - now));
  }
  return true;
}

}  // namespace sorn::net
