/*
 * Checks the registry's rules from outside: the built-in families stay out of it, a gauge is read
 * when gathered, and a second collector of one identity is refused until the first is removed. The
 * tests obtain their registries from NoopMetrics, so they share no state.
 */
#include "operator/informer/pkg/metrics/metrics.h"

#include <gtest/gtest.h>

namespace yub::op::informer::metrics {
namespace {

TEST(InformerMetricsTest, FreshRegistryGathersNothingAndTheVectorsStayOutOfIt) {
  auto m = NoopMetrics();
  ASSERT_NE(m->Registry(), nullptr);
  m->RequestsTotal.Add({{"kind", "Widget"}}).Increment();
  m->StoreItems.Add({{"kind", "Widget"}}).Set(3);
  // Both families hold values by now, yet they live in the private store, which Gather does not
  // read.
  EXPECT_TRUE(m->Gatherer()->Gather().empty());
  EXPECT_EQ(m->RequestsTotal.GetName(), "informer_requests_total");
  EXPECT_EQ(m->LastResync.GetName(), "informer_last_resync");
  EXPECT_EQ(NewMetricsWithoutRegistry()->Registry(), nullptr);
}

TEST(InformerMetricsTest, GaugeFuncIsComputedAtCollectionAndRegisteredOnce) {
  auto m = NoopMetrics();
  double depth = 2;
  auto g = std::make_shared<GaugeFunc>("informer_queue_depth", "Number of unprocessed events",
                                       Labels{{"kind", "Widget"}}, [&] { return depth; });
  ASSERT_TRUE(m->Registry()->Register(g));
  // Changed after registration: the gathered 5 rather than 2 shows that the callback runs at
  // collection.
  depth = 5;
  auto fams = m->Gatherer()->Gather();
  ASSERT_EQ(fams.size(), 1u);
  EXPECT_EQ(fams[0].name, "informer_queue_depth");
  EXPECT_EQ(fams[0].help, "Number of unprocessed events");
  ASSERT_EQ(fams[0].metric.size(), 1u);
  EXPECT_EQ(fams[0].metric[0].gauge.value, 5);
  EXPECT_EQ(fams[0].metric[0].label[0].value, "Widget");

  // Same name and labels but another help text and no callback, so the refusal rests on the
  // identity alone.
  auto twin = std::make_shared<GaugeFunc>("informer_queue_depth", "x", Labels{{"kind", "Widget"}}, nullptr);
  auto refused = m->Registry()->Register(twin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "duplicate metrics collector registration attempted");
  // The refused twin was never stored, and removal goes by pointer, so g stays registered.
  EXPECT_FALSE(m->Registry()->Unregister(twin));
  EXPECT_TRUE(m->Registry()->Unregister(g));
  EXPECT_TRUE(m->Gatherer()->Gather().empty());
  // A later cycle registers its own gauge again.
  EXPECT_TRUE(m->Registry()->Register(twin));

  // Another informer's registry is its own.
  auto other = NoopMetrics();
  EXPECT_TRUE(other->Registry()->Register(g));
}

}  // namespace
}  // namespace yub::op::informer::metrics
