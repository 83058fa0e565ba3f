// The embedded OpenAPI documents are only bytes to the build: a slip in their YAML or a dangling
// reference would reach the viewer unnoticed. Each is read here as the routes serve it, with its
// placeholders filled.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "docs/documents.h"

namespace dravik::docs {
namespace {

using testdocs::Load;

// The node a local reference "#/a/b/c" names; an invalid node when there is none.
YAML::Node target(const YAML::Node& root, const std::string& ref) {
  // Only references into the same document are followed; one to another file comes back undefined
  // and so fails the resolve check.
  if (!ref.starts_with("#/")) return YAML::Node(YAML::NodeType::Undefined);
  YAML::Node node;
  node.reset(root);
  std::size_t start = 2;
  // For #/a/b, five characters long, the keys are a (from 2 to 3) and b (from 4 to 5); start then
  // becomes 6 and ends the loop. The <= makes a trailing slash look up an empty key instead of
  // passing unnoticed.
  while (start <= ref.size()) {
    auto end = ref.find('/', start);
    if (end == std::string::npos) end = ref.size();
    const std::string key = ref.substr(start, end - start);
    if (!node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    // The const lookup leaves the tree alone; the non-const operator[] of yaml-cpp can add an
    // entry for a key that is missing.
    const YAML::Node child = std::as_const(node)[key];
    // A failed const lookup gives a node that throws when asked for its type, so a plain undefined
    // one is returned in its place.
    if (!child) return YAML::Node(YAML::NodeType::Undefined);
    // reset, not assignment: assigning to a node handle overwrites the node it refers to.
    node.reset(child);
    start = end + 1;
  }
  return node;
}

bool resolves(const YAML::Node& root, const std::string& ref) { return target(root, ref).IsDefined(); }

// The node itself, or the one its "$ref" names.
YAML::Node followed(const YAML::Node& root, const YAML::Node& node) {
  // Follows one step: if the named node is itself a $ref, it is returned as it stands. A dangling
  // reference gives an undefined node.
  if (node.IsMap() && node["$ref"]) return target(root, node["$ref"].as<std::string>());
  return node;
}

// Gathers the values of $ref keys at every depth, duplicates included. It walks the tree without
// following the references, so schemas that refer to themselves do not make it loop.
void collectRefs(const YAML::Node& node, std::vector<std::string>& refs) {
  if (node.IsMap()) {
    for (const auto& entry : node) {
      if (entry.first.as<std::string>() == "$ref") refs.push_back(entry.second.as<std::string>());
      collectRefs(entry.second, refs);
    }
  } else if (node.IsSequence()) {
    for (const auto& element : node) collectRefs(element, refs);
  }
}

struct Document {
  const char* name;
  const std::string_view* text;
  std::vector<std::pair<std::string, std::string>> operations;  // path and method that must be there
};

// Built on the first call and shared by the tests. The operation lists are a minimum: an operation
// beyond them fails nothing, while a listed one that goes missing does.
const std::vector<Document>& documents() {
  static const std::vector<Document> all = {
      {"public", &OpenAPI,
       {{"/account", "get"}, {"/account/{id}", "get"}, {"/account/{id}", "put"}, {"/account/sample_rate", "get"},
        {"/tag", "get"}, {"/tag/{tag}", "delete"}, {"/user", "get"}, {"/user/{id}", "put"}, {"/alert", "get"},
        {"/alert/{id}", "put"}, {"/alert/{id}", "post"}, {"/maintenance", "post"}, {"/maintenance/{id}", "delete"},
        {"/acknowledgement", "post"}, {"/acknowledgement/{id}", "put"}, {"/alert/notification", "post"}}},
      {"private", &Private,
       {{"/account", "post"}, {"/account/{id}", "put"}, {"/account/{id}", "delete"}, {"/alert/notification", "post"},
        {"/email/{template}", "post"}, {"/lumbra_cluster", "get"}, {"/lumbra_cluster", "post"},
        {"/lumbra_cluster/account/{id}", "get"}, {"/lumbra_cluster/{id}", "get"}, {"/lumbra_cluster/{id}", "put"},
        {"/lumbra_cluster/{id}", "delete"}, {"/lumbra_cluster/sync", "post"}}},
  };
  return all;
}

TEST(OpenAPIDocumentTest, ParsesWithItsHeadAndResolvesEveryReference) {
  for (const auto& doc : documents()) {
    SCOPED_TRACE(doc.name);
    const YAML::Node root = Load(*doc.text);
    ASSERT_TRUE(root.IsMap());
    EXPECT_EQ(root["openapi"].as<std::string>(), "3.0.2");
    EXPECT_EQ(root["info"]["version"].as<std::string>(), "4.2.0");
    EXPECT_EQ(root["servers"][0]["url"].as<std::string>(), "https://api.example.test");

    std::vector<std::string> refs;
    collectRefs(root, refs);
    // Without this, a document in which no reference was found would pass the loop below with
    // nothing checked.
    EXPECT_FALSE(refs.empty());
    for (const auto& ref : refs) EXPECT_TRUE(resolves(root, ref)) << ref;
  }
}

TEST(OpenAPIDocumentTest, OperationsAreNamedOnceAndTagged) {
  for (const auto& doc : documents()) {
    SCOPED_TRACE(doc.name);
    const YAML::Node root = Load(*doc.text);
    ASSERT_TRUE(root["paths"].IsMap());
    std::set<std::string> tags;
    for (const auto& tag : root["tags"]) tags.insert(tag["name"].as<std::string>());

    // Starts empty for each document, so an operationId must be unique within one document but may
    // appear in both.
    std::set<std::string> ids;
    for (const auto& path : root["paths"]) {
      for (const auto& entry : path.second) {
        const std::string method = entry.first.as<std::string>();
        // A path's entries are read as its methods, apart from the parameters its operations
        // share. Another key there would be taken for a method and fail the test.
        if (method == "parameters") continue;
        const std::string where = method + " " + path.first.as<std::string>();
        const YAML::Node op = entry.second;
        ASSERT_TRUE(op["operationId"]) << where;
        EXPECT_TRUE(ids.insert(op["operationId"].as<std::string>()).second) << where;
        ASSERT_TRUE(op["tags"] && op["tags"].IsSequence()) << where;
        for (const auto& tag : op["tags"]) EXPECT_TRUE(tags.contains(tag.as<std::string>())) << where;
        EXPECT_TRUE(op["responses"] && op["responses"].IsMap()) << where;
      }
    }
    for (const auto& [path, method] : doc.operations) {
      // The path is tested first because indexing the result of a failed lookup throws.
      EXPECT_TRUE(root["paths"][path] && root["paths"][path][method]) << method << " " << path;
    }
  }
}

TEST(OpenAPIDocumentTest, AccountRecordNamesEveryFieldOfTheAPIForm) {
  for (const auto& doc : documents()) {
    SCOPED_TRACE(doc.name);
    const YAML::Node root = Load(*doc.text);
    const YAML::Node props = root["components"]["schemas"]["Account"]["properties"];
    ASSERT_TRUE(props.IsMap());
    // The check runs one way: further properties are allowed, but both documents must name all of
    // these.
    for (const char* key : {"_account_uuid", "_auth_token", "_kavu_data_url", "_cid", "_contact_groups", "_created_on",
                            "_owner", "_tolvar_cluster_id", "_trial_length", "_ui_base_url", "_usage", "address1",
                            "address2", "cc_email", "city", "country_code", "default_dashboard_uuid",
                            "default_dashboard_type", "description", "invites", "name", "state_prov", "timezone",
                            "users", "metric_limit"}) {
      EXPECT_TRUE(props[key]) << key;
    }
  }
}

// What a reader needs of each operation: its path parameters declared, a body for the writes, a
// successful answer, the authentication and server failures of an authenticated route, and the one
// error record for every failure. The health routes and the maintenance answer speak their own
// record with 503, as the frame answers them.
TEST(OpenAPIDocumentTest, EveryOperationDescribesItsParametersBodyAndAnswers) {
  const std::set<std::string> ownRecordsOn503 = {"#/components/schemas/HealthCheck",
                                                 "#/components/schemas/MaintenanceStatus"};
  for (const auto& doc : documents()) {
    SCOPED_TRACE(doc.name);
    const YAML::Node root = Load(*doc.text);
    const bool securedByDefault = root["security"] && root["security"].size() > 0;
    for (const auto& path : root["paths"]) {
      const std::string pattern = path.first.as<std::string>();
      for (const auto& entry : path.second) {
        const std::string method = entry.first.as<std::string>();
        if (method == "parameters") continue;
        const std::string where = method + " " + pattern;
        const YAML::Node op = entry.second;
        // Operations reported as in progress skip every check below.
        if (testdocs::InProgress(method, pattern)) continue;

        std::set<std::string> declared;
        // Parameters may be declared on the path, for its methods together, or on the operation.
        // Either list may be absent and then adds nothing.
        for (const YAML::Node& list : {path.second["parameters"], op["parameters"]}) {
          for (const auto& parameter : list) {
            const YAML::Node p = followed(root, parameter);
            if (p["in"].as<std::string>() == "path") declared.insert(p["name"].as<std::string>());
          }
        }
        // In /alert/{id} the opening brace is at 7 and the closing one at 10, so substr(8, 2)
        // gives id. The search then goes on after that brace for further parameters.
        for (std::size_t at = pattern.find('{'); at != std::string::npos; at = pattern.find('{', at + 1)) {
          const std::string name = pattern.substr(at + 1, pattern.find('}', at) - at - 1);
          EXPECT_TRUE(declared.contains(name)) << where << ": path parameter " << name;
        }
        if (method == "put" || method == "post") {
          EXPECT_TRUE(op["requestBody"]) << where;
        }

        // An operation's own security list replaces the document's, and an empty one makes the
        // operation open even when the document asks for authentication.
        const bool secured = op["security"] ? op["security"].size() > 0 : securedByDefault;
        bool succeeds = false, serverFailure = false, unauthorized = false;
        for (const auto& answer : op["responses"]) {
          const std::string status = answer.first.as<std::string>();
          // A redirect counts as success. An entry named default starts with no digit and so sets
          // none of the three flags.
          succeeds = succeeds || status.starts_with('2') || status.starts_with('3');
          serverFailure = serverFailure || status.starts_with('5');
          unauthorized = unauthorized || status == "401";
          if (!status.starts_with('4') && !status.starts_with('5')) continue;
          // The answer may be a shared one named by $ref, but its schema must be a $ref as well: a
          // record written out in place fails the assertion.
          const YAML::Node schema = followed(root, answer.second)["content"]["application/json"]["schema"];
          ASSERT_TRUE(schema && schema["$ref"]) << where << " " << status;
          const std::string record = schema["$ref"].as<std::string>();
          // The flags are already set by now, so a 503 with one of these records still counts as
          // the server failure required below. Under another failure status the same records are
          // refused.
          if (status == "503" && ownRecordsOn503.contains(record)) continue;
          EXPECT_EQ(record, "#/components/schemas/Error") << where << " " << status;
        }
        EXPECT_TRUE(succeeds) << where;
        EXPECT_TRUE(serverFailure) << where;
        if (secured) {
          EXPECT_TRUE(unauthorized) << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace dravik::docs
