#include "shell/headless_shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "shell/single_instance.hpp"

namespace caldrix::shell {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Set when a signal reached a thread that existed before main blocked it
// (toolkit libraries start some while loading).
std::atomic<bool> terminationRequested{false};

void NoteTermination(int) { terminationRequested = true; }

}  // namespace

void BlockTerminationSignals() {
  struct sigaction action {};
  action.sa_handler = &NoteTermination;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

HeadlessShell::HeadlessShell(Config config)
    : config_(std::move(config)), bridge_([this](const Json& msg) {
        // Answers to bound calls are recorded like events.
        recorder_.Result(msg);
      }) {}

HeadlessShell::~HeadlessShell() {
  quit_ = true;
  if (inputThread_.joinable()) inputThread_.join();
}

void HeadlessShell::WriteLine(const Json& line) { recorder_.Write(line); }

void HeadlessShell::Emit(const std::string& name, Json values) {
  if (!values.is_array()) values = Json::array({std::move(values)});
  recorder_.Event(name, values);
}

void HeadlessShell::On(const std::string& name, std::function<void(const Json&)> listener) {
  bridge_.On(name, std::move(listener));
}

void HeadlessShell::Show() { WriteLine(Json{{"shell", "show"}}); }
void HeadlessShell::Unminimise() { WriteLine(Json{{"shell", "unminimise"}}); }
void HeadlessShell::SetAlwaysOnTop(bool onTop) {
  WriteLine(Json{{"shell", "always-on-top"}, {"values", Json::array({onTop})}});
}

Result<std::string> HeadlessShell::MessageDialog(const DialogOptions& options) {
  WriteLine(Json{{"shell", "dialog"}, {"title", options.title}, {"message", options.message}});
  // Nobody can answer: a dialog that cannot be shown.
  return Fail("no window to show a dialog in");
}

void HeadlessShell::Quit() { quit_ = true; }

void HeadlessShell::ReadPageInput(int fd) {
  std::string pending;
  char buf[4096];
  while (!quit_) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 200);
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;  // the feeder is gone
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty()) bridge_.HandleMessage(line);
    }
  }
  if (fd != STDIN_FILENO) ::close(fd);
}

Status HeadlessShell::Run(const Options& options) {
  // One instance per user, window or not: a second one would clear the
  // first one's mount daemons at its start-up. It ends before touching
  // anything; a window launch still hands its arguments over to us.
  std::unique_ptr<SingleInstanceLock> instance;
  if (!options.singleInstanceId.empty()) {
    instance = std::make_unique<SingleInstanceLock>(options.singleInstanceId);
    auto held = instance->Hold();
    if (!held) return FailWrap("single instance", held.error());
    if (!*held) return Fail("another instance of " + options.title + " is running for this user");
  }
  if (auto st = recorder_.Open(config_.eventsPath); !st) return st;
  bridge_.SetMethods(options.bound);
  if (options.onStartup) options.onStartup(*this);
  if (!config_.pageInput.empty()) {
    int fd = STDIN_FILENO;
    if (config_.pageInput != "-") {
      fd = ::open(config_.pageInput.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return FailWrap("open page input " + config_.pageInput, Error::FromErrno(errno));
    }
    inputThread_ = std::thread([this, fd] { ReadPageInput(fd); });
  }
  if (options.onDomReady) options.onDomReady(*this);

  // Wait for SIGINT / SIGTERM (blocked in every thread) or a Quit().
  const sigset_t set = TerminationSignals();
  const timespec tick{0, 200 * 1000 * 1000};
  while (!quit_ && !terminationRequested) {
    const int sig = ::sigtimedwait(&set, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    while (instance) {
      auto launch = instance->AcceptOne();
      if (!launch) break;
      if (options.onSecondInstanceLaunch) {
        options.onSecondInstanceLaunch(launch->args, launch->workingDir);
      }
    }
  }
  quit_ = true;
  if (options.onShutdown) options.onShutdown(*this);
  if (inputThread_.joinable()) inputThread_.join();
  return Ok();
}

}  // namespace caldrix::shell
