#include "service/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/format.h"

namespace zorvex::service {
namespace {

// Read by the handler, which may only touch lock-free atomics and call async-signal-safe
// functions.
std::atomic<int> g_write_fd{-1};
std::atomic<int> g_pending{0};
std::atomic<int> g_capacity{0};
std::atomic<bool> g_open{false};

extern "C" void OnSignal(int signo) {
  const int saved_errno = errno;
  if (g_pending.fetch_add(1) < g_capacity.load()) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    if (::write(g_write_fd.load(), &byte, 1) != 1) g_pending.fetch_sub(1);
  } else {
    g_pending.fetch_sub(1);
  }
  errno = saved_errno;
}

}  // namespace

struct SignalQueue::Saved {
  int signo;
  struct sigaction action;
};

base::Result<std::unique_ptr<SignalQueue>> SignalQueue::Open(const std::vector<int>& signals,
                                                             int capacity) {
  if (g_open.exchange(true)) return base::Error("signal queue already open");
  std::unique_ptr<SignalQueue> q(new SignalQueue());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    g_open.store(false);
    return base::Errorf("pipe: %s", std::strerror(errno)).WithKind(base::ErrorKind::kIo);
  }
  q->read_fd_ = fds[0];
  q->write_fd_ = fds[1];
  ::fcntl(q->write_fd_, F_SETFL, O_NONBLOCK);
  g_write_fd.store(q->write_fd_);
  g_pending.store(0);
  g_capacity.store(capacity);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : signals) {
    Saved saved{signo, {}};
    if (::sigaction(signo, &sa, &saved.action) != 0) {
      return base::Errorf("sigaction: %s", std::strerror(errno)).WithKind(base::ErrorKind::kIo);
    }
    q->saved_.push_back(saved);
  }
  // A thread that blocks these signals would hold a delivery back from the handler; unblock
  // them here (the waiting thread) so the process always has a taker.
  sigset_t set;
  sigemptyset(&set);
  for (int signo : signals) sigaddset(&set, signo);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return q;
}

SignalQueue::~SignalQueue() {
  for (const auto& s : saved_) ::sigaction(s.signo, &s.action, nullptr);
  g_write_fd.store(-1);
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
  g_open.store(false);
}

int SignalQueue::Wait() {
  unsigned char byte = 0;
  while (true) {
    // Waiting in poll rather than in read: a signal that arrives while this thread waits must
    // run its handler now, and poll is a wait that every runtime (sanitizers included) treats
    // as one, while a restarted read may keep a deferred handler from ever running.
    pollfd pfd{read_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    ssize_t n = ::read(read_fd_, &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
  g_pending.fetch_sub(1);
  return byte;
}

}  // namespace zorvex::service
