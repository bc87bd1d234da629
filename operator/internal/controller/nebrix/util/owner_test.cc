// Owner annotations and the event handler that maps operand events to their owning app.
#include <gtest/gtest.h>

#include "operator/api/nebrix/v1alpha1/types.h"
#include "operator/internal/controller/nebrix/util/enqueue_owner.h"
#include "operator/internal/controller/nebrix/util/owner.h"
#include "operator/kube/types.h"
#include "operator/runtime/workqueue/queue.h"

namespace yub::op::internal::controller::nebrix::util {
namespace {

namespace v1alpha1 = api::nebrix::v1alpha1;
using std::chrono_literals::operator""ms;

// Plays the owner. The default empty namespace makes it cluster-scoped, which validateOwner
// accepts for an object in any namespace.
v1alpha1::YUBApp App(const std::string& name, const std::string& uid, const std::string& ns = "") {
  v1alpha1::YUBApp app;
  app.Meta().name = name;
  app.Meta().uid = uid;
  app.Meta().namespace_ = ns;
  return app;
}

// Plays the owned object. An empty argument leaves the annotation out altogether, which is a
// different case from an annotation holding "null" or "[]".
kube::ConfigMap Operand(const std::string& annotation = "") {
  kube::ConfigMap cm;
  cm.Meta().name = "settings";
  cm.Meta().namespace_ = "plr-yub";
  if (!annotation.empty()) cm.Meta().annotations[OwnerReferencesAnnotation] = annotation;
  return cm;
}

kube::Scheme AppScheme() {
  kube::Scheme scheme;
  EXPECT_TRUE(v1alpha1::AddToScheme(scheme));
  return scheme;
}

// Builds one array element as text, independently of setOwnerReferences, so the reading side is
// tested against input the writer did not produce. Nothing is escaped: arguments must not contain
// quotes or backslashes. The blockOwnerDeletion key is left out, which the decoder accepts as
// unset.
std::string Ref(const std::string& name, const std::string& uid, bool controller,
                const std::string& apiVersion = "yubrel.halvek.io/v1alpha1", const std::string& kind = "YUBApp") {
  return R"({"apiVersion":")" + apiVersion + R"(","kind":")" + kind + R"(","name":")" + name +
         R"(","uid":")" + uid + R"(","controller":)" + (controller ? "true" : "false") + "}";
}

// Runs one object through a first write, a repeat by the same app and an attempt by a second app,
// so each step relies on the annotation the step before left behind.
TEST(OwnerReferences, SetControllerReferenceWritesReplacesAndRefusesAnotherOwner) {
  kube::Scheme scheme = AppScheme();
  kube::ConfigMap cm = Operand();
  cm.Meta().annotations["other"] = "kept";
  ASSERT_TRUE(SetControllerReference(App("app-1", "u-1"), cm, scheme));
  const std::string one =
      R"([{"apiVersion":"yubrel.halvek.io/v1alpha1","kind":"YUBApp","name":"app-1","uid":"u-1","controller":true,"blockOwnerDeletion":false}])";
  // Compares the raw text, which pins key order, compact spacing and the explicit false of
  // blockOwnerDeletion, not only the decoded values.
  EXPECT_EQ(cm.Meta().annotations[OwnerReferencesAnnotation], one);
  EXPECT_EQ(cm.Meta().annotations["other"], "kept");
  // The metadata's own owner list must stay empty, since the cluster would act on entries there.
  EXPECT_TRUE(cm.Meta().owner_references.empty());

  // The same app again (a new UID, as after re-creation) replaces its entry.
  ASSERT_TRUE(SetControllerReference(App("app-1", "u-2"), cm, scheme));
  ASSERT_EQ(getOwnerReferences(cm).size(), 1u);
  EXPECT_EQ(getOwnerReferences(cm)[0].uid, "u-2");
  EXPECT_TRUE(IsControlledBy(cm, App("app-1", "u-2")));
  // The name still matches, but the UID was replaced, so the former app no longer counts as the
  // controller.
  EXPECT_FALSE(IsControlledBy(cm, App("app-1", "u-1")));

  // Copied before the refused call, to show that the refusal happens ahead of any write.
  std::string before = cm.Meta().annotations[OwnerReferencesAnnotation];
  auto other = SetControllerReference(App("app-2", "u-3"), cm, scheme);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "Object plr-yub/settings is already owned by another YUBApp controller app-1");
  EXPECT_EQ(cm.Meta().annotations[OwnerReferencesAnnotation], before);

  // A value that is not JSON counts as no owners; the next write starts a fresh array.
  kube::ConfigMap broken = Operand("{not json");
  EXPECT_TRUE(getOwnerReferences(broken).empty());
  EXPECT_FALSE(IsControlledBy(broken, App("app-1", "u-1")));
  ASSERT_TRUE(SetControllerReference(App("app-1", "u-1"), broken, scheme));
  EXPECT_EQ(broken.Meta().annotations[OwnerReferencesAnnotation], one);
}

// Covers the outcomes of validateOwner through SetControllerReference: a namespaced owner needs an
// object in the same namespace, while an owner without a namespace fits both kinds of object.
TEST(OwnerReferences, NamespacesOfOwnerAndObject) {
  kube::Scheme scheme = AppScheme();
  struct Case {
    std::string ownerNs, objectNs, error;
  };
  std::vector<Case> cases = {
      {"a", "plr-yub", "cross-namespace owner references are disallowed, owner's namespace a, obj's namespace plr-yub"},
      {"a", "", "cluster-scoped resource must not have a namespace-scoped owner, owner's namespace a"},
      {"plr-yub", "plr-yub", ""},
      {"", "plr-yub", ""},
      {"", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ownerNs + "|" + tc.objectNs);
    kube::ConfigMap cm = Operand();
    // Replaces the namespace Operand sets, so that the empty value gives a cluster-scoped object.
    cm.Meta().namespace_ = tc.objectNs;
    auto r = SetControllerReference(App("app-1", "u-1", tc.ownerNs), cm, scheme);
    if (tc.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), tc.error);
      // The object started without annotations, so an empty map proves that the check came before
      // the write.
      EXPECT_TRUE(cm.Meta().annotations.empty());
    }
  }
}

TEST(OwnerReferences, ControllingReferenceIsTheFirstMarkedOne) {
  struct Case {
    std::string annotation;
    bool controlled;
  };
  // The second case skips an unmarked app-2 and finds app-1. In the fourth both are marked, and
  // the first one, app-2, decides, so app-1 with its matching UID is not the controller.
  std::vector<Case> cases = {
      {"", false},
      {"[" + Ref("app-2", "u-2", false) + "," + Ref("app-1", "u-1", true) + "]", true},
      {"[" + Ref("app-1", "u-9", true) + "]", false},  // name and kind match, the UID does not
      {"[" + Ref("app-2", "u-2", true) + "," + Ref("app-1", "u-1", true) + "]", false},
      {"null", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.annotation);
    EXPECT_EQ(IsControlledBy(Operand(tc.annotation), App("app-1", "u-1")), tc.controlled);
  }
  // Group, kind and name agree; the differing version and the UID set on one side only must not
  // matter.
  EXPECT_TRUE(referSameObject({.api_version = "yubrel.halvek.io/v1", .kind = "YUBApp", .name = "a"},
                              {.api_version = "yubrel.halvek.io/v2", .kind = "YUBApp", .name = "a", .uid = "x"}));
  // Both sides are identical, yet "a/b/c" has no valid group, so they do not count as the same
  // object.
  EXPECT_FALSE(referSameObject({.api_version = "a/b/c", .kind = "K", .name = "n"},
                               {.api_version = "a/b/c", .kind = "K", .name = "n"}));
  // "v1" has the empty group and "g/v1" the group "g", so equal kind and name are not enough.
  EXPECT_FALSE(referSameObject({.api_version = "v1", .kind = "K", .name = "n"},
                               {.api_version = "g/v1", .kind = "K", .name = "n"}));
}

class OwnerEvents : public ::testing::Test {
 protected:
  // Empties the queue, so each expectation sees only the events since the previous Drain. Every
  // item is marked Done after Get, which ends its processing before the same request is added
  // again by a later event.
  std::vector<ctrl::Request> Drain() {
    std::vector<ctrl::Request> out;
    while (queue.Len() > 0) {
      auto r = queue.Get();
      out.push_back(*r);
      queue.Done(*r);
    }
    // Sorting makes the comparisons independent of the order in which the queue hands out its
    // items.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Returns a handler that is ready for events: without InjectScheme its group and kind would be
  // empty and no YUBApp reference would match. A null mapper will do, because InjectMapper only
  // stores it.
  EnqueueRequestForOwner Handler(bool isController, bool namespaced) {
    EnqueueRequestForOwner h(std::make_shared<v1alpha1::YUBApp>(), isController, namespaced);
    EXPECT_TRUE(h.InjectScheme(std::make_shared<kube::Scheme>(AppScheme())));
    EXPECT_TRUE(h.InjectMapper(nullptr));
    return h;
  }
  static ctrl::ObjectPtr Obj(const std::string& annotation) {
    return std::make_shared<kube::ConfigMap>(Operand(annotation));
  }

  runtime::workqueue::Queue<ctrl::Request> queue{
      std::make_shared<runtime::workqueue::ItemExponentialFailureRateLimiter<ctrl::Request>>(0ms, 0ms)};
};

// In controller mode with namespaced requests, the expected namespace "plr-yub" comes from the
// event object, as the references name none.
TEST_F(OwnerEvents, UpdateOfOneOwnerEnqueuesOnceAndEachOwnerOfTwo) {
  auto h = Handler(true, true);
  auto a = Obj("[" + Ref("app-1", "u-1", true) + "]");
  h.Update({a, Obj("[" + Ref("app-1", "u-1", true) + "]")}, queue);
  EXPECT_EQ(Drain(), (std::vector<ctrl::Request>{{"plr-yub", "app-1"}}));
  // The old state names app-1 and the new one app-2; both must be requested, so that the app
  // losing the object is told as well.
  h.Update({a, Obj("[" + Ref("app-2", "u-2", true) + "]")}, queue);
  EXPECT_EQ(Drain(), (std::vector<ctrl::Request>{{"plr-yub", "app-1"}, {"plr-yub", "app-2"}}));

  // The controlling reference listed second; others of other kinds or groups never count.
  h.Create({Obj("[" + Ref("app-3", "u", false) + "," + Ref("app-4", "u", true) + "]")}, queue);
  EXPECT_EQ(Drain(), (std::vector<ctrl::Request>{{"plr-yub", "app-4"}}));
  // These four events share one Drain, so a request from any of them would fail the check: another
  // kind and group, the right kind in another group, no annotation, and no object at all.
  h.Delete({Obj("[" + Ref("d", "u", true, "apps/v1", "Deployment") + "]")}, queue);
  h.Generic({Obj("[" + Ref("x", "u", true, "other.io/v1alpha1") + "]")}, queue);
  h.Generic({Obj("")}, queue);
  h.Delete({nullptr}, queue);
  EXPECT_TRUE(Drain().empty());
}

// The handler takes unmarked references too and leaves the request namespace empty.
TEST_F(OwnerEvents, EveryReferenceWithoutControllerAndAnUnparsableOneStopsTheObject) {
  auto h = Handler(false, false);
  // app-1 is collected before "a/b/c" fails to parse; the loop then ends, so app-2 is lost
  // although its own reference is valid.
  h.Create({Obj("[" + Ref("app-1", "u", false) + "," + Ref("bad", "u", false, "a/b/c") + "," +
                Ref("app-2", "u", true) + "]")},
           queue);
  EXPECT_EQ(Drain(), (std::vector<ctrl::Request>{{"", "app-1"}}));
  h.Create({Obj("[" + Ref("app-1", "u", false) + "," + Ref("app-2", "u", true) + "]")}, queue);
  EXPECT_EQ(Drain(), (std::vector<ctrl::Request>{{"", "app-1"}, {"", "app-2"}}));
}

// Reaches both failures of InjectScheme: no owner type at all, and an owner type whose kind the
// scheme cannot give.
TEST(EnqueueRequestForOwner, InjectSchemeNeedsAKnownOwnerType) {
  EnqueueRequestForOwner none(nullptr, true, true);
  auto r = none.InjectScheme(std::make_shared<kube::Scheme>(AppScheme()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "expected exactly 1 kind for OwnerType <nil>, but found [] kinds");

  // The owner type is present here, so the first check passes and the error has to come from the
  // lookup in a scheme with nothing registered.
  EnqueueRequestForOwner kindless(std::make_shared<kube::Unstructured>(), true, true);
  EXPECT_FALSE(kindless.InjectScheme(std::make_shared<kube::Scheme>()));
}

}  // namespace
}  // namespace yub::op::internal::controller::nebrix::util
