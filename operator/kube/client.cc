/*
 * Turns calls on API objects into HTTP requests to a Kubernetes API server and fills the objects
 * from the JSON answers. A call takes the kind from the scheme and the path from the mapper, then
 * sends its request through Call. Create, Update and Patch share Write, and the status writer runs
 * the same code on the "status" subresource. Watch works differently: a thread of its own reads a
 * long-lived stream and passes events through a channel until the stream ends or the watch is
 * stopped.
 */
#include "operator/kube/client.h"

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/boundedjson/bounded_json.h"
#include "common/encoding/percent.h"
#include "operator/kube/rest.h"

namespace yub::op::kube {

using base::Fail;
using common::encoding::PathSegment;
using common::encoding::PercentEncode;
using nlohmann::json;

namespace {

// Empty values are left out, so callers add optional settings without testing them first. Adding
// limit 5 and then an empty continue gives "?limit=5"; with nothing added the text stays empty and
// can still be appended to a path.
class Query {
 public:
  Query& Add(const std::string& key, const std::string& value) {
    if (!value.empty()) text_ += (text_.empty() ? "?" : "&") + key + "=" + PercentEncode(value);
    return *this;
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

std::string PatchContentType(PatchType t) {
  switch (t) {
    // The JSON body that PatchAt builds for an apply fits this type, since JSON is also YAML.
    case PatchType::kApply: return "application/apply-patch+yaml";
    case PatchType::kMerge: return "application/merge-patch+json";
    case PatchType::kStrategicMerge: return "application/strategic-merge-patch+json";
    case PatchType::kJsonPatch: return "application/json-patch+json";
  }
  return "";
}

json DeleteBody(const DeleteOptions& o) {
  json body = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  if (o.propagation_policy) body["propagationPolicy"] = *o.propagation_policy;
  if (o.grace_period_seconds) body["gracePeriodSeconds"] = *o.grace_period_seconds;
  // The braces make a one-element array, so the body holds "dryRun": ["All"]; Create, Update and
  // Patch put it in the query instead.
  if (o.dry_run) body["dryRun"] = {"All"};
  if (o.precondition_uid) body["preconditions"]["uid"] = *o.precondition_uid;
  if (o.precondition_resource_version) body["preconditions"]["resourceVersion"] = *o.precondition_resource_version;
  return body;
}

class ClientImpl;

class StatusWriterImpl : public StatusWriter {
 public:
  explicit StatusWriterImpl(ClientImpl& c) : c_(c) {}
  base::Status Update(const Context& ctx, Object& obj, const UpdateOptions& opts) override;
  base::Status Patch(const Context& ctx, Object& obj, const kube::Patch& patch, const PatchOptions& opts) override;

 private:
  ClientImpl& c_;
};

// A watch over a streamed GET: a reader thread turns lines into events.
class HttpWatch : public WatchInterface {
 public:
  // The reader thread uses this object through a raw pointer, so it must end before the members go
  // away. Stop comes first, or the join could wait as long as the stream lasts. The thread is no
  // longer joinable when Watch has already joined it after a failed start.
  ~HttpWatch() override {
    Stop();
    if (thread_.joinable()) thread_.join();
  }
  EventChannel& ResultChan() override { return channel_; }
  void Stop() override {
    if (cancel_) cancel_();
    channel_.Close();
  }

  EventChannel channel_;
  std::function<void()> cancel_;
  std::thread thread_;
};

class ClientImpl : public WithWatch {
 public:
  ClientImpl(std::shared_ptr<RestClient> rest, ClientOptions o)
      : rest_(std::move(rest)), scheme_(std::move(o.scheme)), mapper_(std::move(o.mapper)),
        log_(std::move(o.log)), status_(*this) {
    if (!scheme_) {
      auto s = std::make_shared<Scheme>();
      (void)AddBuiltinTypes(*s);
      scheme_ = s;
    }
    if (!mapper_) {
      // The mapper is a shared object, so its discovery callback holds the REST client only
      // weakly: it does not keep the client alive, and a late lookup gets an error.
      std::weak_ptr<RestClient> weak = rest_;
      mapper_ = std::make_shared<DynamicRESTMapper>([weak]() -> base::Result<std::vector<APIResource>> {
        auto rest = weak.lock();
        if (!rest) return Fail(base::Error::New("client is gone"));
        return DiscoverResources(Context::Background(), *rest);
      });
    }
  }

  StatusWriter& Status() override { return status_; }
  const Scheme& GetScheme() const override { return *scheme_; }
  RESTMapper& GetRESTMapper() override { return *mapper_; }

  struct Where {
    RESTMapping mapping;
    std::string path;
  };

  // Builds the REST path for a kind. The core group has an empty name and its own root: Pod "web"
  // in "prod" with sub "status" gives /api/v1/namespaces/prod/pods/web/status, while Deployments
  // start at /apis/apps/v1. An empty namespace or name drops that part, which leaves a wider
  // collection path.
  base::Result<Where> Locate(const GroupVersionKind& gvk, const std::string& ns, const std::string& name,
                             const std::string& sub = "") {
    auto m = mapper_->RESTMappingFor(gvk.GetGroupKind(), {gvk.version});
    if (!m) return Fail(m.error());
    std::string path = m->resource.group.empty() ? "/api/" + m->resource.version
                                                 : "/apis/" + m->resource.group + "/" + m->resource.version;
    if (m->namespaced && !ns.empty()) path += "/namespaces/" + PathSegment(ns);
    path += "/" + m->resource.resource;
    if (!name.empty()) path += "/" + PathSegment(name);
    if (!sub.empty()) path += "/" + sub;
    return Where{*m, path};
  }

  // The strict form of Locate, for calls about one object. Without the name check, a Delete of an
  // unnamed object would address the whole collection. The namespace check has to follow Locate,
  // because only the mapping tells whether the kind is namespaced.
  base::Result<Where> LocateObject(const Object& obj, const std::string& sub = "") {
    auto gvk = scheme_->KindFor(obj);
    if (!gvk) return Fail(gvk.error());
    auto w = Locate(*gvk, obj.Namespace(), obj.Name(), sub);
    if (!w) return w;
    if (w->mapping.namespaced && obj.Namespace().empty())
      return Fail(base::Errorf("{}: a namespaced object needs a namespace", Subject(obj)));
    if (obj.Name().empty()) return Fail(base::Errorf("{}: the object has no name", gvk->kind));
    return w;
  }

  // Sends one request and parses the answer. A status outside 200 to 299 becomes an error built
  // from the body, and a successful status with an unparsable body fails too.
  base::Result<json> Call(const Context& ctx, const std::string& method, const std::string& path,
                          const std::string& content_type = "", const std::string& body = "") {
    auto r = rest_->Do(ctx, {method, path, content_type, body});
    if (!r) return Fail(r.error());
    if (r->status < 200 || r->status > 299) return Fail(StatusErrorFrom(r->status, r->body));
    auto j = ::yub::common::boundedjson::Parse(r->body);
    if (!j && j.error().too_deep)
      return Fail(base::Errorf("{} {}: the answer is refused: {}", method, path, j.error().message));
    if (!j) return Fail(base::Errorf("{} {}: the answer is not JSON", method, path));
    return std::move(*j);
  }

  // An answer may leave the object without a kind; the kind the request was made for then fills
  // the gap.
  base::Status Fill(Object& obj, const json& answer, const GroupVersionKind& gvk) {
    if (auto s = obj.FromJson(answer); !s) return s;
    if (obj.GetObjectKind().Empty()) obj.SetGroupVersionKind(gvk);
    return {};
  }

  base::Status Get(const Context& ctx, const ObjectKey& key, Object& obj) override {
    auto gvk = scheme_->KindFor(obj);
    if (!gvk) return Fail(gvk.error());
    auto w = Locate(*gvk, key.namespace_, key.name);
    if (!w) return Fail(w.error());
    auto j = Call(ctx, "GET", w->path);
    if (!j) return Fail(j.error());
    return Fill(obj, *j, *gvk);
  }

  base::Status List(const Context& ctx, ObjectList& list, const ListOptions& opts) override {
    auto item = scheme_->ItemKindFor(list);
    if (!item) return Fail(item.error());
    auto w = Locate(*item, opts.namespace_, "");
    if (!w) return Fail(w.error());
    // Cleared only once the path is known. A failure on a later page leaves the earlier pages'
    // items in the list.
    list.Clear();
    std::string cont = opts.continue_;
    // The limit is a page size, not a cap: the loop follows the continue token until none comes
    // back. With limit 2 and five objects, three requests bring 2, 2 and 1 items, and the list
    // holds all five.
    while (true) {
      Query q;
      q.Add("labelSelector", opts.label_selector).Add("fieldSelector", opts.field_selector);
      if (opts.limit > 0) q.Add("limit", std::to_string(opts.limit));
      q.Add("continue", cont);
      auto j = Call(ctx, "GET", w->path + q.Text());
      if (!j) return Fail(j.error());
      for (const auto& i : j->value("items", json::array()))
        if (auto s = list.Append(i, *item); !s) return s;
      json meta = j->value("metadata", json::object());
      list.Meta().resource_version = meta.value("resourceVersion", "");
      cont = meta.value("continue", "");
      if (cont.empty()) break;
    }
    // The pages are merged by now, so no token or remaining count may suggest that more is to be
    // fetched.
    list.Meta().continue_.clear();
    list.Meta().remaining_item_count.reset();
    GroupVersionKind lk = *item;
    lk.kind += "List";
    list.SetGroupVersionKind(lk);
    return {};
  }

  // Sends body and then overwrites obj with the server's answer, so the caller sees values the
  // server set, such as resourceVersion. If the request fails, obj is left as it was.
  base::Status Write(const Context& ctx, Object& obj, const std::string& method, bool collection,
                     const std::string& sub, const std::string& query, const std::string& content_type,
                     const std::string& body) {
    auto gvk = scheme_->KindFor(obj);
    if (!gvk) return Fail(gvk.error());
    auto w = LocateObject(obj, sub);
    if (!w) return Fail(w.error());
    std::string path = w->path;
    // Creation posts to the collection, so the name is cut off: /api/v1/namespaces/prod/pods/web
    // becomes /api/v1/namespaces/prod/pods. This needs an empty sub, and LocateObject has still
    // insisted on a name.
    if (collection) path = path.substr(0, path.rfind('/'));
    auto j = Call(ctx, method, path + query, content_type, body);
    if (!j) return Fail(j.error());
    return Fill(obj, *j, *gvk);
  }

  // The scheme's kind replaces whatever the object's own JSON says. A kind that cannot be resolved
  // is passed over here, because Write looks it up again and returns the error before sending.
  json BodyJson(const Object& obj) {
    auto gvk = scheme_->KindFor(obj);
    json j = obj.ToJson();
    if (gvk) {
      j["apiVersion"] = gvk->ApiVersion();
      j["kind"] = gvk->kind;
    }
    return j;
  }
  std::string Body(const Object& obj) { return BodyJson(obj).dump(); }

  base::Status Create(const Context& ctx, Object& obj, const CreateOptions& o) override {
    Query q;
    q.Add("dryRun", o.dry_run ? "All" : "").Add("fieldManager", o.field_manager);
    return Write(ctx, obj, "POST", true, "", q.Text(), "application/json", Body(obj));
  }

  base::Status Update(const Context& ctx, Object& obj, const UpdateOptions& o) override {
    return UpdateAt(ctx, obj, o, "");
  }

  base::Status UpdateAt(const Context& ctx, Object& obj, const UpdateOptions& o, const std::string& sub) {
    Query q;
    q.Add("dryRun", o.dry_run ? "All" : "").Add("fieldManager", o.field_manager);
    return Write(ctx, obj, "PUT", false, sub, q.Text(), "application/json", Body(obj));
  }

  base::Status Patch(const Context& ctx, Object& obj, const kube::Patch& p, const PatchOptions& o) override {
    return PatchAt(ctx, obj, p, o, "");
  }

  base::Status PatchAt(const Context& ctx, Object& obj, const kube::Patch& p, const PatchOptions& o,
                       const std::string& sub) {
    std::string data = p.data;
    if (p.type == PatchType::kApply) {
      if (o.field_manager.empty())
        return Fail(base::Error::New("PatchOptions.meta.k8s.io \"\" is invalid: fieldManager: Required value: is required for apply patch"));
      // Empty data means that obj itself is the patch. An object read from the server carries
      // managedFields, and the API server rejects an apply that contains them, so they are
      // removed.
      if (data.empty()) {
        json j = BodyJson(obj);
        if (auto m = j.find("metadata"); m != j.end() && m->is_object()) m->erase("managedFields");
        data = j.dump();
      }
    }
    Query q;
    q.Add("dryRun", o.dry_run ? "All" : "").Add("fieldManager", o.field_manager);
    if (o.force) q.Add("force", *o.force ? "true" : "false");
    return Write(ctx, obj, "PATCH", false, sub, q.Text(), PatchContentType(p.type), data);
  }

  // The answer must parse, but it is not copied into obj, since a server may answer a delete with
  // a Status instead of the object.
  base::Status Delete(const Context& ctx, Object& obj, const DeleteOptions& o) override {
    auto w = LocateObject(obj);
    if (!w) return Fail(w.error());
    auto j = Call(ctx, "DELETE", w->path, "application/json", DeleteBody(o).dump());
    if (!j) return Fail(j.error());
    return {};
  }

  base::Status DeleteAllOf(const Context& ctx, Object& obj, const DeleteAllOfOptions& o) override {
    auto gvk = scheme_->KindFor(obj);
    if (!gvk) return Fail(gvk.error());
    // The namespace in the options wins over the object's; obj supplies only the kind and this
    // fallback, and its name is ignored.
    std::string ns = o.list.namespace_.empty() ? obj.Namespace() : o.list.namespace_;
    auto w = Locate(*gvk, ns, "");
    if (!w) return Fail(w.error());
    Query q;
    q.Add("labelSelector", o.list.label_selector).Add("fieldSelector", o.list.field_selector);
    auto j = Call(ctx, "DELETE", w->path + q.Text(), "application/json", DeleteBody(o.del).dump());
    if (!j) return Fail(j.error());
    return {};
  }

  // Starts the reader thread and blocks until the stream reports a status or fails. On 200 the
  // running watch goes to the caller; otherwise the thread is joined and its outcome becomes the
  // error. The context is derived from ctx, so Stop ends this stream without touching the caller's
  // context.
  base::Result<std::unique_ptr<WatchInterface>> Watch(const Context& ctx, ObjectList& list,
                                                      const ListOptions& opts) override {
    auto item = scheme_->ItemKindFor(list);
    if (!item) return Fail(item.error());
    auto w = Locate(*item, opts.namespace_, "");
    if (!w) return Fail(w.error());
    Query q;
    q.Add("watch", "true").Add("resourceVersion", opts.resource_version);
    q.Add("labelSelector", opts.label_selector).Add("fieldSelector", opts.field_selector);
    if (opts.timeout_seconds) q.Add("timeoutSeconds", std::to_string(*opts.timeout_seconds));
    auto watch = std::make_unique<HttpWatch>();
    auto derived = base::WithCancel(ctx);
    watch->cancel_ = derived.cancel;
    // The thread shares ownership of both promises because it sets result when the stream ends,
    // which can be long after Watch has returned.
    auto started = std::make_shared<std::promise<int>>();
    auto result = std::make_shared<std::promise<base::Result<RestResponse>>>();
    std::future<int> status = started->get_future();
    std::future<base::Result<RestResponse>> failed = result->get_future();
    // Moving the unique_ptr to the caller does not move the watch itself, and its destructor joins
    // the thread, so this pointer outlasts the thread's use of it.
    HttpWatch* raw = watch.get();
    GroupVersionKind kind = *item;
    std::string path = w->path + q.Text();
    auto rest = rest_;
    auto scheme = scheme_;
    base::Logger log = log_;
    watch->thread_ = std::thread([raw, started, result, kind, path, rest, scheme, log, ctx = derived.ctx] {
      std::string buffer;
      bool told = false;
      auto on_status = [&](int s) {
        if (!told) started->set_value(s);
        told = true;
      };
      auto on_data = [&](std::string_view chunk) {
        // Chunks need not end where lines do. An unfinished line waits in buffer for its newline,
        // while a chunk with three newlines can give three events. Blank lines and lines that are
        // not JSON objects are skipped.
        buffer.append(chunk);
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
          std::string line = buffer.substr(0, nl);
          buffer.erase(0, nl + 1);
          if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
          json e = ::yub::common::boundedjson::ParseOrDiscarded(line);
          if (!e.is_object()) continue;
          WatchEvent event;
          event.type = e.value("type", "");
          const json& o = e.contains("object") ? e["object"] : json();
          // An error event, such as one for an expired resourceVersion, is handed on and is the
          // last one read from this stream.
          if (event.type == kError) {
            event.error = StatusErrorFromJson(o);
            raw->channel_.Send(std::move(event));
            return false;
          }
          // The object is built by the kind it states; the list's item kind stands in for a
          // missing field.
          GroupVersion gv = GroupVersion::Parse(o.value("apiVersion", kind.ApiVersion()));
          GroupVersionKind k{gv.group, gv.version, o.value("kind", kind.kind)};
          std::unique_ptr<Object> obj = scheme->New(k);
          if (!obj->FromJson(o)) continue;
          if (obj->GetObjectKind().Empty()) obj->SetGroupVersionKind(k);
          log.V(2).Info("watch event", {{"type", event.type}, {"object", Subject(*obj)}});
          event.object = std::move(obj);
          if (!raw->channel_.Send(std::move(event))) return false;
        }
        return true;
      };
      auto r = rest->Stream(ctx, {"GET", path, "", ""}, on_status, on_data);
      // A stream that fails before any status would otherwise leave Watch waiting forever. As -1
      // is not 200, it leads to the error branch.
      if (!told) started->set_value(-1);
      result->set_value(std::move(r));
      raw->channel_.Close();
    });
    int s = status.get();
    if (s != 200) {
      // The result is set only after the stream has ended, so the response is complete when the
      // error is made from it.
      auto r = failed.get();
      if (watch->thread_.joinable()) watch->thread_.join();
      if (!r) return Fail(r.error());
      return Fail(StatusErrorFrom(r->status, r->body));
    }
    return std::unique_ptr<WatchInterface>(std::move(watch));
  }

 private:
  std::shared_ptr<RestClient> rest_;
  std::shared_ptr<const Scheme> scheme_;
  std::shared_ptr<RESTMapper> mapper_;
  base::Logger log_;
  StatusWriterImpl status_;
};

base::Status StatusWriterImpl::Update(const Context& ctx, Object& obj, const UpdateOptions& opts) {
  return c_.UpdateAt(ctx, obj, opts, "status");
}

base::Status StatusWriterImpl::Patch(const Context& ctx, Object& obj, const kube::Patch& patch,
                                     const PatchOptions& opts) {
  return c_.PatchAt(ctx, obj, patch, opts, "status");
}

}  // namespace

base::Result<std::unique_ptr<WithWatch>> NewClient(const RestConfig& config, ClientOptions options) {
  auto rest = RestClient::New(config, options.log);
  if (!rest) return Fail(rest.error());
  return NewClientWith(std::move(*rest), std::move(options));
}

// Takes a ready REST client, which several clients may share. It returns no error, since only
// building a REST client from a config can fail.
std::unique_ptr<WithWatch> NewClientWith(std::shared_ptr<RestClient> rest, ClientOptions options) {
  return std::make_unique<ClientImpl>(std::move(rest), std::move(options));
}

}  // namespace yub::op::kube
