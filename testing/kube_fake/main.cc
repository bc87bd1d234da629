// yub-fake-apiserver: the fake Kubernetes API server as a program, for tests that run real
// clients (kubectl, python3-kubernetes) or the operator against it. Prints
// "listening on http://127.0.0.1:<port>" (https with --tls-dir) when ready; ends on SIGTERM or
// SIGINT.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "testing/kube_fake/api_server.h"

int main(int argc, char** argv) {
  namespace kube = yub::testsupport::kube;
  CLI::App app{"A fake Kubernetes API server for tests"};
  // Options whose flags are not given keep the defaults of this struct.
  kube::FakeApiServerOptions options;
  std::string groups, namespaces, delay = "1s";
  app.add_option("--port", options.port, "port on 127.0.0.1 (0: any)");
  app.add_option("--groups", groups, "comma list of further API groups: cert-manager, contour");
  app.add_option("--namespaces", namespaces,
                 "comma list of namespaces present from the start, beside default and kube-system "
                 "(default: plr-yub,quova-system-dashboards)");
  app.add_option("--token", options.token, "bearer token every request must carry");
  app.add_option("--foreground-delay", delay, "how long a foreground deletion keeps the object (e.g. 1s, 500ms)");
  app.add_option("--tls-dir", options.tls_dir, "serve HTTPS; ca.crt, tls.crt, tls.key, client.crt, client.key go here");
  app.add_flag("--client-cert", options.require_client_cert, "with --tls-dir: require client.crt");
  // This macro returns from main itself on --help or a bad flag, so nothing below runs then.
  CLI11_PARSE(app, argc, argv);

  std::string d = delay;
  try {
    // "ms" must be tested before "s", because "500ms" ends with "s" too. Seconds may have a
    // fraction: "1.5s" gives 1500 milliseconds.
    if (d.ends_with("ms")) options.foreground_delay = std::chrono::milliseconds(std::stol(d.substr(0, d.size() - 2)));
    else if (d.ends_with("s")) options.foreground_delay = std::chrono::milliseconds(std::llround(std::stod(d.substr(0, d.size() - 1)) * 1000));
    else throw std::invalid_argument(d);
  } catch (const std::exception&) {
    std::cerr << "--foreground-delay: not a duration: " << delay << "\n";
    return 2;
  }
  // Empty items are dropped: "a,,b," gives "a" and "b". After the last comma pos equals the size,
  // which substr still accepts.
  auto split = [](const std::string& list) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (!list.empty() && pos <= list.size()) {
      size_t comma = list.find(',', pos);
      std::string g = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      if (!g.empty()) out.push_back(g);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    return out;
  };
  options.groups = split(groups);
  // Assigned only when the flag was given, so that the default namespaces survive without it.
  if (app.count("--namespaces")) options.namespaces = split(namespaces);

  // sigwait needs both signals blocked in every thread. Threads inherit the mask of their creator,
  // so one started earlier could receive SIGTERM with its default action and end the process
  // before Stop.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start
  try {
    kube::FakeApiServer server(options);
    std::printf("listening on %s\n", server.BaseUrl().c_str());
    // Output to a pipe is buffered in full, so without the flush a waiting test would not see the
    // line.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    server.Stop();
  } catch (const std::exception& e) {
    // A server that fails to start gives exit status 1, a malformed duration 2.
    std::cerr << "yub-fake-apiserver: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
