// The store of resource records that the element kinds use: the Pellory objects recorded for an
// instance, with a look-up in the sibling instances of the same add-on. The instance store works
// on the instance payload in memory (the caller saves the entity); the agent mode brings a store
// of its own. One operation's thread at a time.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "addon-tool/instance/instance.h"

namespace yub::addon::instance {

class ResourceStore {
 public:
  virtual ~ResourceStore() = default;

  // Appends {name, ref, owner, external, createdBy, createdOn = now} without a duplicate check;
  // the record stays valid until the list changes again.
  virtual Resource* Add(std::string_view ref, std::string_view name, std::string_view owner,
                        std::string_view created_by, bool external) = 0;
  // The first record with that ref, or none.
  virtual Resource* Find(std::string_view ref) = 0;
  // The records of that owner, in list order.
  virtual std::vector<Resource*> FindByElement(std::string_view owner) = 0;
  // The first record with that ref in the first sibling that has one; the store's own records
  // are not searched.
  virtual const Resource* FindInSiblings(std::string_view ref) const = 0;
  virtual ResourceList& GetAll() = 0;
  // Removes every record of that owner; how many.
  virtual int RemoveAllByElement(std::string_view owner) = 0;
  // Removes the last record with that owner and ref; true when one was.
  virtual bool RemoveByElement(std::string_view owner, std::string_view ref) = 0;
};

// A store over the instance's resources (the payload must outlive it) and the sibling records as
// loaded by the caller (read only).
std::unique_ptr<ResourceStore> NewResourceStore(Instance& instance, std::vector<InstanceEntity> siblings);

}  // namespace yub::addon::instance
