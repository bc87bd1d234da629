// The readiness wait: the Quelm is read every 10 s until what its machines publish satisfies the
// definition's ready condition. Each read stores the published keys, the address and the subnet
// data as properties; a Quelm or machine that is not powered on ends the wait at once.
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "addon-tool/elements/quelm/quelm.h"
#include "addon-tool/platform/stop.h"
#include "addon-tool/plr/network/network.h"
#include "addon-tool/plr/quelm/quelm.h"
#include "addon-tool/progress/progress.h"

namespace yub::addon::elements::quelm {

using namespace std::chrono_literals;
namespace pq = plr::quelm;

namespace {

constexpr auto kReadyPoll = 10s;

// One progress operation whose tracker shows the wait. It keeps `res` by reference, so the
// caller's resources must outlive Run; everything else is held by value or pointer.
class readyConditionOperation : public progress::Operation {
 public:
  readyConditionOperation(plr::ClientPtr client, std::optional<logging::Logger> logger, std::string id,
                          int64_t minutes, std::map<std::string, std::string> criteria,
                          instance::PropertyBagPtr bag, const orgResources& res)
      : client_(std::move(client)), logger_(std::move(logger)), id_(std::move(id)), minutes_(minutes),
        criteria_(std::move(criteria)), bag_(std::move(bag)), res_(res),
        tracker_(std::make_shared<progress::Tracker>("Waiting for Quelm", 0)) {}

  std::shared_ptr<progress::Tracker> GetTracker() override { return tracker_; }

  // The tracker is closed on both paths before the result goes back. Success carries an empty
  // value, because what the wait produces is already in the property bag.
  errors::Result<std::any> Run() override {
    auto out = Wait();
    if (out) {
      tracker_->MarkAsDone();
    } else {
      tracker_->MarkAsErrored();
    }
    if (!out) return std::unexpected(out.error());
    return std::any{};
  }

  // Must run before isReady, which looks only at the bag. Values are written as they are found, so
  // an error on a later network leaves the earlier properties stored.
  errors::Status scrapeOutputProperties(const pq::VirtualApplication& q) {
    for (const auto& [key, value] : q.Children.Vm.ExtractExtraConfig()) {
      if (IsPlainExtraConfigKey(key)) {
        bag_->Set(key, value);
      } else {
        bag_->SetSecure(key, value);
      }
    }
    bag_->Set("ip", q.Children.Vm.ExtractPrimaryIp());
    // The index is the network's position in the resources, not a count of those written: if
    // network 0 has no subnets, the next one still becomes "network1".
    for (std::size_t i = 0; i < res_.networks.size(); ++i) {
      auto net = plr::network::GetOrgVdcNetwork(*client_, res_.networks[i].Id);
      if (!net) return std::unexpected(net.error());
      // A network without subnets has no subnet data to give.
      if (net->Subnets.Values.empty()) continue;
      const auto& subnet = net->Subnets.Values.front();
      std::string prefix_length = std::to_string(subnet.PrefixLength);
      auto mask = PrefixMask(prefix_length);
      if (!mask) return std::unexpected(mask.error());
      std::string n = fmt::format("network{}", i);
      bag_->Set(n + ".subnet.gateway", subnet.Gateway);
      bag_->Set(n + ".subnet.dnsServer1", subnet.DnsServer1);
      bag_->Set(n + ".subnet.dnsServer2", subnet.DnsServer2);
      bag_->Set(n + ".subnet.prefixLength", prefix_length);
      bag_->Set(n + ".subnet.mask", *mask);
    }
    return {};
  }

  // Ready, or the reason it is not (secure values shown as "******").
  std::optional<std::string> isReady() const {
    // The map is walked in key order and the first unmet key is reported. With no criteria the
    // Quelm is ready after its first successful read.
    for (const auto& [key, expected] : criteria_) {
      auto value = bag_->Get(key);
      bool set = value && !value->is_null();
      std::string text = set && value->is_string() ? value->get<std::string>() : "";
      // An empty expectation accepts any set value except null and "", so false or 0 passes.
      // Otherwise only an equal string matches: expecting "5" is met by the string "5" but not by
      // the number 5.
      bool holds = expected.empty() ? set && !(value->is_string() && text.empty())
                                    : set && value->is_string() && text == expected;
      if (holds) continue;
      std::string shown = set && !value->is_string() ? value->dump() : text;
      if (IsSecure(key)) shown = "******";
      if (expected.empty()) return fmt::format("property '{}' value is still '{}'", key, shown);
      return fmt::format("property '{}' value expected '{}' but still '{}'", key, expected, shown);
    }
    return std::nullopt;
  }

 private:
  errors::Status Wait() {
    auto& clock = client_->RetryClock();
    const auto start = clock.Now();
    const auto limit = std::chrono::minutes(minutes_);
    for (;;) {
      // A cancel of the run's request or an interrupt ends the wait.
      if (errors::Error stop = platform::StopErrorRaised()) return std::unexpected(stop);
      auto q = pq::Get(*client_, id_);
      if (!q) return std::unexpected(q.error());
      // Power states are checked before the scrape, so a read that finds the Quelm or a machine
      // off stores nothing.
      if (q->Status != 4) return std::unexpected(errors::Newf("Quelm is not powered on: status {}", q->Status));
      for (const auto& vm : q->Children.Vm) {
        if (vm.Status != 4) {
          return std::unexpected(errors::Newf("VM '{}' is not powered on: status {}", vm.Name, vm.Status));
        }
      }
      if (auto s = scrapeOutputProperties(*q); !s) return s;
      auto reason = isReady();
      if (!reason) return {};
      if (logger_) logger_->Debug(*reason);
      // Counted from the end of the read, so slow requests stretch the interval beyond ten
      // seconds.
      auto next = clock.Now() + kReadyPoll;
      // Gives up before a sleep that would end past the limit. With 5 minutes, a check at 290 s
      // sleeps until exactly 300 s and reads again; one at 301 s would wake at 311 s and times out
      // at once.
      if (next - start > limit) {
        return std::unexpected(errors::New("timed out waiting for VM properties to become available"));
      }
      retry::SleepUntilOrStop(clock, next);
    }
  }

  // A key stored in the secure form, or one the guest publishes (always secure).
  bool IsSecure(const std::string& key) const {
    // Decided by name alone, so such a key is masked even before the guest has published it.
    if (key.starts_with("guestinfo.") && !IsPlainExtraConfigKey(key)) return true;
    // Bag names may carry a prefix: key "token" matches "token" and "a.token", but not "mytoken",
    // because the dot is required.
    for (const auto& [full, value] : bag_->GetInnerMap()) {
      if ((full == key || full.ends_with("." + key)) && value.is_string() &&
          value.get<std::string>().starts_with(instance::kSecurePrefix)) {
        return true;
      }
    }
    return false;
  }

  plr::ClientPtr client_;
  std::optional<logging::Logger> logger_;
  std::string id_;
  int64_t minutes_;
  std::map<std::string, std::string> criteria_;
  instance::PropertyBagPtr bag_;
  const orgResources& res_;
  std::shared_ptr<progress::Tracker> tracker_;
};

}  // namespace

errors::Status SpecQuelm::waitForVmProperties(const element::Context& ctx, const std::string& id,
                                              const orgResources& res) const {
  std::optional<logging::Logger> logger;
  // The reasons for waiting are logged only in silent mode; otherwise the operation gets no
  // logger.
  if (progress::Silent()) logger = ctx.Logger.WithFields({{"quelmId", id}});
  // A timeout of 0 means the default of 5 minutes. The operation writes straight into the
  // element's own properties.
  auto op = std::make_shared<readyConditionOperation>(ctx.Client->WithLogging(progress::Silent()), logger, id,
                                                      TimeoutMinutes == 0 ? 5 : TimeoutMinutes, ReadyCondition,
                                                      ctx.Properties, res);
  auto display = progress::NewProgress();
  display.Track(op);
  auto [results, ok] = display.Run();
  if (!ok) {
    // Passes on the operation's own error, such as a failed read or a stop; the timeout text below
    // is used only when no result carries one.
    for (const auto& r : results) {
      if (r.Error) return std::unexpected(r.Error);
    }
    return std::unexpected(errors::New("timed out waiting for VM properties to become available"));
  }
  return {};
}

}  // namespace yub::addon::elements::quelm
