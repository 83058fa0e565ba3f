// Agent clients that answer from memory: each call is recorded with the address it went to, check
// documents are served per check UUID, and any operation can be told to fail.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "check/views.h"
#include "vantrel/documents.h"

namespace dravik::check::testing_check {

// Stands in for real agents in tests of code that reaches them through a VantrelFactory. Factory
// hands out clients that share ownership of this object, and each client operation except SetDebug
// first goes through record, which appends the call under mu_ and then looks for a planned
// failure. Without one, the operation answers from the public fields or with an empty value. Tests
// fill those fields before the calls start, since the answers are read outside the lock, and
// inspect Calls, Count and cnsByAddr afterwards.
class FakeAgents : public std::enable_shared_from_this<FakeAgents> {
 public:
  struct Call {
    std::string Op, Addr, Key;
  };

  // Builds clients that report to this object.
  VantrelFactory Factory() {
    // The object must already be owned by a shared_ptr, or shared_from_this throws. The captured
    // pointer keeps it alive as long as the factory or a client exists.
    auto self = shared_from_this();
    return [self](std::string addr, std::shared_ptr<const vantrel::ClusterCNs> cns) -> std::shared_ptr<VantrelClient> {
      return std::make_shared<Client>(self, std::move(addr), std::move(cns));
    };
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Counts over the copy from Calls. Calls told to fail count too: two failed and one good
  // "TavoShowCheck" give 3.
  std::size_t Count(const std::string& op) const {
    std::size_t n = 0;
    for (const auto& c : Calls()) n += c.Op == op;
    return n;
  }

  std::map<std::string, std::string> shown;  // check UUID -> the agent's check document
  std::string tested;                         // the document a test run answers
  vantrel::Reverses reverses;
  // Keyed by the method's name as passed to record, for example "TavoShowCheck". An entry applies
  // to every address and stays in force until the test erases it.
  std::map<std::string, errors::Error> failures;  // operation -> its failure
  std::map<std::string, std::shared_ptr<const vantrel::ClusterCNs>> cnsByAddr;

 private:
  class Client final : public VantrelClient {
   public:
    Client(std::shared_ptr<FakeAgents> agents, std::string addr, std::shared_ptr<const vantrel::ClusterCNs> cns)
        : a_(std::move(agents)), addr_(std::move(addr)) {
      std::lock_guard lock(a_->mu_);
      // Uses addr_ because addr has been moved from by now. A later client for the same address
      // replaces the earlier names.
      a_->cnsByAddr[addr_] = std::move(cns);
    }
    errors::Status TavoDeleteCheck(const request::Context&, std::string_view uuid, const Parts&) override {
      if (auto f = record("TavoDeleteCheck", uuid)) return std::unexpected(*f);
      return {};
    }
    errors::Status TavoDeleteFilter(const request::Context&, std::string_view id, const Parts&) override {
      if (auto f = record("TavoDeleteFilter", id)) return std::unexpected(*f);
      return {};
    }
    errors::Result<vantrel::Check> TavoShowCheck(const request::Context&, std::string_view uuid,
                                                 const Parts&) override {
      if (auto f = record("TavoShowCheck", uuid)) return std::unexpected(*f);
      // Looks up with find, so an unknown UUID gives a not-found error and leaves the map
      // unchanged.
      auto it = a_->shown.find(std::string(uuid));
      if (it == a_->shown.end()) return std::unexpected(errors::New(errors::ErrNotFound, "no such check"));
      return read(it->second);
    }
    errors::Result<vantrel::Filterset> TavoShowFilter(const request::Context&, std::string_view id,
                                                      const Parts&) override {
      if (auto f = record("TavoShowFilter", id)) return std::unexpected(*f);
      return vantrel::Filterset{};
    }
    errors::Result<vantrel::Check> TavoSubmitCheck(const request::Context&, std::string_view uuid,
                                                   std::string_view, const Parts&) override {
      if (auto f = record("TavoSubmitCheck", uuid)) return std::unexpected(*f);
      // Submitting does not touch shown, so a later TavoShowCheck still gives what the test put
      // there.
      return vantrel::Check{};
    }
    errors::Result<vantrel::Filterset> TavoSubmitFilter(const request::Context&, std::string_view name,
                                                        std::string_view, const Parts&) override {
      if (auto f = record("TavoSubmitFilter", name)) return std::unexpected(*f);
      return vantrel::Filterset{};
    }
    errors::Result<vantrel::Check> TavoTestCheck(const request::Context&, std::string_view definition,
                                                 const Parts&) override {
      // There is no UUID in a test run, so the definition itself is recorded as the key.
      if (auto f = record("TavoTestCheck", definition)) return std::unexpected(*f);
      return read(a_->tested);
    }
    void SetDebug(bool) override {}
    errors::Result<vantrel::Reverses> BrimcastShowReverse(const request::Context&) override {
      if (auto f = record("BrimcastShowReverse", "")) return std::unexpected(*f);
      return a_->reverses;
    }

   private:
    // As the client gives it: the record and the raw answer it was read from.
    static errors::Result<vantrel::Check> read(const std::string& xml) {
      auto doc = vantrel::ReadCheck(xml);
      // A document that cannot be read keeps its error; the raw text is attached only on success.
      if (doc) doc->CheckXML = xml;
      return doc;
    }
    // Returns nullopt when the operation may go on. The call is stored before the failure lookup,
    // so a failing call still leaves its trace.
    std::optional<errors::Error> record(const std::string& op, std::string_view key) {
      std::lock_guard lock(a_->mu_);
      a_->calls_.push_back({op, addr_, std::string(key)});
      auto it = a_->failures.find(op);
      if (it == a_->failures.end()) return std::nullopt;
      return it->second;
    }
    std::shared_ptr<FakeAgents> a_;
    std::string addr_;
  };

  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// An agent's check document with the state's status and its current metrics ({name, type code}).
inline std::string AgentCheckXML(const std::string& status,
                                 const std::vector<std::pair<std::string, std::string>>& metrics) {
  // Status, names and types are inserted unescaped, so callers pass text that is already valid
  // inside XML. Each metric gets the value 1.
  std::string xml = "<check><attributes/><config/><state><status>" + status + "</status><metrics type=\"current\">";
  for (const auto& [name, type] : metrics) xml += "<metric name=\"" + name + "\" type=\"" + type + "\">1</metric>";
  return xml + "</metrics></state></check>";
}

}  // namespace dravik::check::testing_check
