/*
 * An in-process shell::Shell double that records what the application asks of the window instead
 * of doing it, and lets the test play the page by calling the registered listeners. Emit appends
 * to the event list and wakes WaitForEvents. Show, Unminimise and SetAlwaysOnTop append an
 * operation name. MessageDialog stores its options and returns whatever SetDialogAnswer last set.
 * One mutex guards all recorded state, and each getter returns a copy, so a test can inspect it
 * while the application thread keeps emitting.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"

namespace caldrix::testing {

// Stands in for the window in-process: records what the application shows
// and lets the test play the page.
class FakeShell : public shell::Shell {
 public:
  struct Emitted {
    std::string name;
    shell::Json values;
  };

  // Returns at once rather than blocking in a window loop, so the application's start path goes on
  // in the test thread.
  Status Run(const shell::Options&) override { return Ok(); }
  void Emit(const std::string& name, shell::Json values) override {
    std::lock_guard lock(mu_);
    events_.push_back({name, std::move(values)});
    // Notified while the lock is held and after the push, so a waiter re-checking the count sees
    // the new event.
    cv_.notify_all();
  }
  void On(const std::string& name, std::function<void(const shell::Json&)> listener) override {
    std::lock_guard lock(mu_);
    listeners_[name].push_back(std::move(listener));
  }
  std::string BuildType() const override { return "production"; }
  void Show() override { Record("show"); }
  void Unminimise() override { Record("unminimise"); }
  void SetAlwaysOnTop(bool onTop) override { Record(onTop ? "on-top" : "not-on-top"); }
  Result<std::string> MessageDialog(const shell::DialogOptions& options) override {
    std::lock_guard lock(mu_);
    dialogs_.push_back(options);
    return dialogAnswer_;
  }
  void Quit() override {}

  // Plays the page sending an event with positional values.
  void PageEmits(const std::string& name, const shell::Json& values = shell::Json::array()) {
    // Listeners are copied under the lock and called after releasing it, so a listener that emits,
    // registers or records on this same non-recursive mutex does not deadlock.
    std::vector<std::function<void(const shell::Json&)>> targets;
    {
      std::lock_guard lock(mu_);
      // operator[] makes an empty entry for a name nobody listens to, so such an event is simply
      // dropped.
      targets = listeners_[name];
    }
    for (auto& l : targets) l(values);
  }
  void SetDialogAnswer(Result<std::string> answer) {
    std::lock_guard lock(mu_);
    dialogAnswer_ = std::move(answer);
  }
  std::vector<Emitted> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Emitted> EventsNamed(const std::string& name) {
    std::vector<Emitted> out;
    for (auto& e : Events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<std::string> WindowOps() {
    std::lock_guard lock(mu_);
    return ops_;
  }
  std::vector<shell::DialogOptions> Dialogs() {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  // Waits until at least `n` events were emitted.
  bool WaitForEvents(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // n counts every event since the start, not new ones. With 3 recorded, waiting for 4 needs one
    // more. The result is false only when the timeout passes first.
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }

 private:
  void Record(const std::string& op) {
    std::lock_guard lock(mu_);
    ops_.push_back(op);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Emitted> events_;
  std::vector<std::string> ops_;
  std::vector<shell::DialogOptions> dialogs_;
  std::map<std::string, std::vector<std::function<void(const shell::Json&)>>> listeners_;
  // A dialog nobody has configured answers "Cancel".
  Result<std::string> dialogAnswer_ = std::string("Cancel");
};

}  // namespace caldrix::testing
