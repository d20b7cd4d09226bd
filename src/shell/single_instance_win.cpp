// Single instance on Windows: a named mutex marks the first launch of a key in this logon
// session, and a message-mode named pipe, open to this user only, takes the hand-over.

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "platform/win32.h"
#include "shell/single_instance.h"

namespace sorn::shell {
namespace {

using namespace std::chrono_literals;
using platform::win32::Handle;
using platform::win32::systemError;

// The same patience and limits as on POSIX.
constexpr auto kHandOverPatience = 5s;
constexpr auto kRetryPause = 25ms;
constexpr DWORD kExchangeTimeoutMs = 2000;
constexpr DWORD kMaxMessage = 1 << 20;
constexpr std::string_view kAck = "ok";

std::wstring mutexName(const std::wstring& key) {
  return L"Local\\" + key;
}
std::wstring pipeName(const std::wstring& key) {
  return L"\\\\.\\pipe\\" + key;
}

// Waits for an overlapped operation up to `timeoutMs`, or until `stop` is signalled; false
// when it did not complete (it is then cancelled).
bool finish(HANDLE pipe, OVERLAPPED& overlapped, HANDLE stop, DWORD timeoutMs, DWORD& bytes) {
  HANDLE events[2] = {overlapped.hEvent, stop};
  const DWORD r = ::WaitForMultipleObjects(2, events, FALSE, timeoutMs);
  if (r != WAIT_OBJECT_0) {
    ::CancelIoEx(pipe, &overlapped);
    ::GetOverlappedResult(pipe, &overlapped, &bytes, TRUE);
    return false;
  }
  return ::GetOverlappedResult(pipe, &overlapped, &bytes, FALSE) != 0;
}

class WindowsInstanceLock final : public InstanceLock {
 public:
  WindowsInstanceLock(Handle mutex, std::wstring pipeName,
                      std::function<void(Launch)> onLaterLaunch)
      : mutex_(std::move(mutex)),
        pipeName_(std::move(pipeName)),
        onLaterLaunch_(std::move(onLaterLaunch)) {}

  Result<void> start() {
    SORN_TRY(security_.make());
    stop_ = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop_)
      return fail(systemError("CreateEvent"));
    // The first pipe of this name is made here, before anyone is told to hand over, so a
    // stranger cannot have taken the name meanwhile (FILE_FLAG_FIRST_PIPE_INSTANCE).
    SORN_ASSIGN(pipe_, makePipe(FILE_FLAG_FIRST_PIPE_INSTANCE));
    try {
      thread_ = std::thread([this] { listen(); });
    } catch (const std::system_error& e) {
      return fail(Error(std::string("single-instance listener: ") + e.what()));
    }
    return {};
  }

  ~WindowsInstanceLock() override {
    if (thread_.joinable()) {
      ::SetEvent(stop_.get());
      thread_.join();
    }
  }

 private:
  Result<Handle> makePipe(DWORD extraFlags) {
    Handle pipe(::CreateNamedPipeW(
        pipeName_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | extraFlags,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
        4096, 0, security_.attributes()));
    if (!pipe)
      return fail(systemError("CreateNamedPipe"));
    return pipe;
  }

  void listen() {
    for (;;) {
      if (!pipe_) {
        auto next = makePipe(0);
        if (!next)
          return;
        pipe_ = std::move(*next);
      }
      Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event)
        return;
      OVERLAPPED overlapped{};
      overlapped.hEvent = event.get();
      bool connected = ::ConnectNamedPipe(pipe_.get(), &overlapped) != 0;
      if (!connected) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_PIPE_CONNECTED) {
          connected = true;
        } else if (err == ERROR_IO_PENDING) {
          DWORD unused = 0;
          connected = finish(pipe_.get(), overlapped, stop_.get(), INFINITE, unused);
        }
      }
      if (::WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0)
        return;
      if (connected)
        serve(event.get());
      ::DisconnectNamedPipe(pipe_.get());
    }
  }

  void serve(HANDLE event) {
    std::string message;
    char buf[4096];
    for (;;) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = event;
      ::ResetEvent(event);
      // The count always comes from GetOverlappedResult: on an overlapped handle ReadFile's
      // own count is not reliable, even when it completes at once.
      DWORD n = 0;
      const bool pending = !::ReadFile(pipe_.get(), buf, sizeof buf, nullptr, &overlapped) &&
                           ::GetLastError() == ERROR_IO_PENDING;
      const bool ok = pending ? finish(pipe_.get(), overlapped, stop_.get(), kExchangeTimeoutMs, n)
                              : ::GetOverlappedResult(pipe_.get(), &overlapped, &n, FALSE) != 0;
      const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
      if (!ok && err != ERROR_MORE_DATA)
        return;
      message.append(buf, n);
      if (message.size() > kMaxMessage)
        return;
      if (ok)
        break;  // the whole message has arrived
    }
    auto launch = decodeLaunch(message);
    if (!launch)
      return;
    // Answer first: the later launch ends at once, whatever the callback does.
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    ::ResetEvent(event);
    DWORD written = 0;
    if (!::WriteFile(pipe_.get(), kAck.data(), DWORD(kAck.size()), &written, &overlapped) &&
        ::GetLastError() == ERROR_IO_PENDING)
      finish(pipe_.get(), overlapped, stop_.get(), kExchangeTimeoutMs, written);
    ::FlushFileBuffers(pipe_.get());
    if (onLaterLaunch_)
      onLaterLaunch_(std::move(*launch));
  }

  Handle mutex_;
  std::wstring pipeName_;
  std::function<void(Launch)> onLaterLaunch_;
  platform::win32::OwnerOnlySecurity security_;
  Handle stop_;
  Handle pipe_;
  std::thread thread_;
};

// The later launch's side: true once the first launch has acknowledged `launch`.
bool handOver(const std::wstring& pipe, const Launch& launch) {
  const std::string message = encodeLaunch(launch);
  char answer[16];
  DWORD read = 0;
  if (!::CallNamedPipeW(pipe.c_str(), const_cast<char*>(message.data()), DWORD(message.size()),
                        answer, sizeof answer, &read, kExchangeTimeoutMs))
    return false;
  return std::string_view(answer, read) == kAck;
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> claimInstance(const std::string&, const std::string& key,
                                                    const Launch& launch,
                                                    std::function<void(Launch)> onLaterLaunch) {
  SORN_ASSIGN(const std::wstring wideKey, platform::win32::widen(key));
  const std::wstring pipe = pipeName(wideKey);
  const auto deadline = std::chrono::steady_clock::now() + kHandOverPatience;
  for (;;) {
    Handle mutex(::CreateMutexW(nullptr, FALSE, mutexName(wideKey).c_str()));
    if (!mutex)
      return fail(systemError("CreateMutex", key));
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      auto held =
          std::make_unique<WindowsInstanceLock>(std::move(mutex), pipe, std::move(onLaterLaunch));
      SORN_TRY(held->start());
      return held;
    }
    mutex.reset();
    if (handOver(pipe, launch))
      return nullptr;
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(Error("the running launcher did not answer"));
    std::this_thread::sleep_for(kRetryPause);
  }
}

std::vector<std::string> userRuntimeFolders() {
  return {};
}

Result<std::unique_ptr<InstanceLock>> claimUserInstance(
    const std::string& key, const Launch& launch, const std::function<void(Launch)>& onLaterLaunch,
    const std::function<void(const Error&)>&) {
  // The mutex and the pipe are this session's named objects; no folder to pass over.
  return claimInstance("", key, launch, onLaterLaunch);
}

}  // namespace sorn::shell
