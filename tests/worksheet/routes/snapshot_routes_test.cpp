// The snapshot route: end to end over the real service and the fake image service, then with a
// recording service for what it hands on and the paths it takes.
#include <gtest/gtest.h>


#include "alert/routes/alerting_routes_fixture.h"
#include "call_recorder.h"
#include "config/keys_auth.h"
#include "fakes/image_service.h"
#include "server/routes/snapshot.h"
#include "tolvarkit/base64.h"

namespace dravik::server {
namespace {

// Requests snapshots over HTTP and compares the JSON or the arguments that come of them. The first
// test stores a shared worksheet, points the configuration at a fake image service and expects
// that service's picture back. The second puts a recorder behind the factory, so no picture is
// fetched and only routing, query parsing and the token check are in play.
class SnapshotRoutesTest : public testing_alerting_routes::AlertingRoutesTest {
 protected:
  // gtest builds a fresh fixture for each test, so this fake service lasts for one test only.
  fakes::ImageService images_;
};

TEST_F(SnapshotRoutesTest, ASharedWorksheetIsRendered) {
  const std::string ws = toolkit::NewUUID();
  const std::string key = "k" + std::to_string(base_);
  // Doubled braces are fmt's escape for single ones: with key k5 the stored text is
  // {"access_keys":{"k5":{}}}. The row goes straight into the table under account other_.
  db_->Exec(fmt::format(R"(INSERT INTO worksheets (worksheetid, json, account_id) VALUES ('{}', '{{"access_keys":{{"{}":{{}}}}}}', {}))",
                        ws, key, other_));
  config::Set(config::keys::WebShareDomain, "share.example");
  config::Set(config::keys::WebSnapshotDomain, images_.URL());
  Start();
  const std::string path = "/snapshot?type=worksheets&uuid=" + ws + "&key=" + key;
  auto shot = Call("GET", path, readerToken_);
  ASSERT_EQ(shot.status, 200) << shot.body;
  // The picture travels as base64 text, next to the three request parameters under underscored
  // names.
  EXPECT_EQ(Body(shot), json::Value({{"_image", tolvarkit::EncodeBase64(fakes::ImageService::PNG())},
                                     {"_key", key},
                                     {"_type", "worksheets"},
                                     {"_uuid", ws}}));
  // Same worksheet, different key: the share key decides whether the object is found.
  auto wrong = Call("GET", "/snapshot?type=worksheets&uuid=" + ws + "&key=nope", readerToken_);
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(Message(wrong), "snapshot shared object not found");
  (void)srv_->Cache()->Delete(request::Context(), images_.URL() + "/?url=http://share.example/embedded/worksheets/" +
                                                      ws + "/" + key);
}

class RecordingSnapshots final : public SnapshotService, public testing_routes::CallRecorder {
 public:
  errors::Result<snapshot::Snapshot> GetSnapshot(const request::Context&, const std::string& type,
                                                 const std::string& uuid, const std::string& key) override {
    // The bars keep empty arguments visible, so a request without parameters is recorded as "||".
    record(type + "|" + uuid + "|" + key);
    return snapshot::Snapshot{.Image = "i", .Key = key, .Type = type, .UUID = uuid};
  }
};

TEST_F(SnapshotRoutesTest, OnlyGetOnTheCollectionIsServed) {
  auto recorder = std::make_shared<RecordingSnapshots>();
  const auto real = getSnapshotService;
  getSnapshotService = [recorder](Server&) { return recorder; };
  Start();
  // Parameters are decoded ("a%20b" becomes "a b"), and the first of two keys wins. Absent ones
  // reach the service as empty strings instead of being refused.
  struct Case {
    std::string method, path;
    long status;
    std::string call;
  } cases[] = {
      {"GET", "/snapshot?type=graphs&uuid=u&key=a%20b&key=second", 200, "graphs|u|a b"},
      {"GET", "/snapshot/", 200, "||"},
      {"POST", "/snapshot", 404, ""},
      {"GET", "/snapshot/x", 404, ""},
      {"GET", "/snapshots", 404, ""},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, readerToken_);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    EXPECT_EQ(recorder->Take(), c.call) << c.path;
  }
  // An unknown token is turned away with 401 on a path that is otherwise served.
  EXPECT_EQ(Call("GET", "/snapshot?type=graphs", "not-a-token").status, 401);
  getSnapshotService = real;
}

}  // namespace
}  // namespace dravik::server
