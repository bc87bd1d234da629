/*
 * Edits and searches the resource list inside an instance payload held by reference, so each
 * change shows in that payload at once, while sibling instances are searched in a list fixed at
 * construction.
 */
#include "addon-tool/instance/resource_store.h"

#include "addon-tool/utils/times.h"

namespace yub::addon::instance {
namespace {

class InstanceResourceStore final : public ResourceStore {
 public:
  InstanceResourceStore(Instance& instance, std::vector<InstanceEntity> siblings)
      : instance_(instance), siblings_(std::move(siblings)) {}

  Resource* Add(std::string_view ref, std::string_view name, std::string_view owner,
                std::string_view created_by, bool external) override {
    // The record copies its views into strings before the list grows, so a view into an existing
    // record's field is read while that record is still in place.
    instance_.Resources.push_back({.Name = std::string(name),
                                   .Ref = std::string(ref),
                                   .Owner = std::string(owner),
                                   .External = external,
                                   .CreatedBy = std::string(created_by),
                                   .CreatedOn = utils::NowRfc3339Nano()});
    return &instance_.Resources.back();
  }
  Resource* Find(std::string_view ref) override { return instance_.Resources.Find(ref); }
  std::vector<Resource*> FindByElement(std::string_view owner) override {
    return instance_.Resources.FindByElement(owner);
  }
  // The order of the vector given at construction decides: if the first and second siblings both
  // hold the ref, the first one's record is returned. The pointer leads into siblings_, so it must
  // not outlive this store.
  const Resource* FindInSiblings(std::string_view ref) const override {
    for (const auto& s : siblings_) {
      if (const Resource* r = s.Object().Resources.Find(ref)) return r;
    }
    return nullptr;
  }
  ResourceList& GetAll() override { return instance_.Resources; }
  int RemoveAllByElement(std::string_view owner) override { return instance_.RemoveResourcesByElement(owner); }
  bool RemoveByElement(std::string_view owner, std::string_view ref) override {
    return instance_.RemoveResourceByElement(owner, ref);
  }

 private:
  Instance& instance_;
  const std::vector<InstanceEntity> siblings_;
};

}  // namespace

std::unique_ptr<ResourceStore> NewResourceStore(Instance& instance, std::vector<InstanceEntity> siblings) {
  return std::make_unique<InstanceResourceStore>(instance, std::move(siblings));
}

}  // namespace yub::addon::instance
