#include "client/app.hpp"

namespace caldrix::client {

shell::Options App::WindowOptions() {
  shell::Options o;
  o.title = "Caldrix Client";
  o.width = 782;
  o.height = 532;
  o.onStartup = [this](shell::Shell& s) { startup(s); };
  o.onDomReady = [this](shell::Shell& s) { domready(s); };
  o.onShutdown = [this](shell::Shell& s) { shutdown(s); };
  o.onBeforeClose = [this](shell::Shell& s) { return beforeClose(s); };
  o.singleInstanceId = "7d3f0c52-8a1e-4b9b-9f0e-5c2a6e1d4b87";
  o.onSecondInstanceLaunch = [this](const std::vector<std::string>& args, const std::string& wd) {
    onSecondInstanceLaunch(args, wd);
  };
  o.bound = boundMethods();
  return o;
}

void App::startup(shell::Shell& shell) {
  notices_.Attach(shell);
  lifecycle_.Prepare();
  startUIBridge(shell);
  // Before the workers start: their trusted connections report link changes to it.
  startLiveDetails(shell);
  lifecycle_.Start(shell);
}

void App::domready(shell::Shell&) {}

void App::shutdown(shell::Shell&) {
  lifecycle_.Shutdown();
  // Request tasks are not waited for; from here on they no longer reach
  // the window, which ends after this hook.
  notices_.Detach();
  closeLog();
}

}  // namespace caldrix::client
