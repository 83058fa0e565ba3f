// A client of one brisq server. A command task keeps the authenticated command link (heartbeats,
// bind, unbind and status requests) and reconnects it whenever it breaks; a data task keeps the data
// link that carries queued messages out and delivered messages in. The owner learns what happens
// through Hooks, called at once or, with synchronous hooks, from Receive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include "brisqkit/error.h"
#include "brisqkit/hooks.h"
#include "brisqkit/protocol.h"
#include "toolkit/bounded_queue.h"

namespace brisqkit {

class TcpConn;
struct CmdEvent;

// A request for the command task, and later its answer.
struct brisq_cmd_instr {
  protoCommand cmd = 0;
  std::chrono::milliseconds hbInterval{0};          // brisq_PROTO_HBREQ
  std::map<std::string, std::uint32_t> status;      // filled from brisq_PROTO_STATUS
  BindReq bind;
  UnbindReq unbind;
  std::optional<Error> authErr;                     // authentication hook events
};

enum hookType : std::uint8_t { brisq_AUTH_HOOK_TYPE = 0, brisq_CMD_HOOK_TYPE = 1 };

struct hookReq {
  hookType htype = brisq_AUTH_HOOK_TYPE;
  brisq_cmd_instr instr;
};

// An entry of the incoming queue: a delivered message or a hook event.
using backMessage = std::variant<Message, hookReq>;

// Time limits of the links and the pause between data-link attempts. Tests shorten them.
struct Timing {
  using Duration = std::chrono::steady_clock::duration;
  Duration dial = std::chrono::seconds(2);
  // How long the server may take to answer an authentication.
  Duration authAnswer = std::chrono::seconds(10);
  // How long one write may stall before the link counts as broken.
  Duration write = std::chrono::seconds(30);
  // Sleeps the back-off; must return early once the token asks to stop. Empty: a plain wait.
  std::function<void(std::chrono::nanoseconds, std::stop_token)> sleep;
};

class Client {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using ErrorT = brisqkit::Error;
  using StatusT = brisqkit::Status;
  using StatusValues = std::map<std::string, std::uint32_t>;

  static constexpr std::size_t kDefaultBacklog = 10000;
  static constexpr std::size_t kCommandQueueLen = 1000;

  Client();
  // Shuts the tasks down; the hooks must outlive the client.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetHooks(Hooks* hooks) { hooks_.store(hooks); }
  void SetNonBlocking(bool on) { non_blocking_.store(on); }
  void SetSynchronous(bool on) { sync_hooks_.store(on); }
  void SetTiming(Timing timing);
  // Takes effect only before Creds made the queues; gives the backlog in force.
  std::size_t SetBacklog(std::size_t n);
  std::size_t DataBacklog() const;

  // Stores the credentials and makes the queues. The sender is "user[/queue[/type]]".
  StatusT Creds(const std::string& host, std::uint16_t port, const std::string& sender, const std::string& password);
  // Starts the command and data tasks; the links are made in the background.
  StatusT Connect();

  // Asks for heartbeats every interval (at most 1 s); the link is dead after three missed ones.
  void SetHeartBeat(Duration interval);
  void SetHeartBeatMaxAge(Duration age);
  void HeartBeat();
  void Bind(BindReq request);
  void Unbind(UnbindReq request);
  void Status();

  // Queues a message for the data link; false when it was not queued.
  bool Publish(Message message);
  // The next delivered message, running hook events on the way; without blocking, none when
  // nothing waits.
  std::optional<Message> Receive(bool block);
  // Closes the outgoing queue, lets a live data link send what waits, and ends both tasks.
  void Shutdown();

  // The text of the last error the client reported.
  std::optional<std::string> Error() const;
  std::string User() const { return user_; }
  std::string Queue() const { return queue_; }
  std::string QueueType() const { return queue_type_; }
  std::string Key() const;
  Duration HeartBeatInterval() const;
  Duration HeartBeatMaxAge() const;
  bool Connected() const { return connected_.load(); }
  bool DataReady() const { return data_ready_.load(); }
  // Whether a data link is open at the moment.
  bool DataLinked() const;

 private:
  struct CmdSession;
  struct DataSession;
  struct DataRun {
    bool opened = false;
    Duration lived{};
  };

  bool stopping(const std::stop_token& st) const { return stop_.load() || st.stop_requested(); }
  std::shared_ptr<TcpConn> cmdConn() const;
  std::shared_ptr<TcpConn> dataConn() const;
  // Replaces the link and gives the one it held.
  std::shared_ptr<TcpConn> setCmdConn(std::shared_ptr<TcpConn> conn);
  std::shared_ptr<TcpConn> setDataConn(std::shared_ptr<TcpConn> conn);
  void report(const ErrorT& err);
  void report(std::string text) { report(ErrorT(std::move(text))); }
  void enqueueCommand(brisq_cmd_instr instr);
  void pokeSession();
  void signalData();
  void dispatchCommandHook(const brisq_cmd_instr& instr);
  void handleHookEvent(const hookReq& event);
  bool pushBack(backMessage entry);
  void sleepBackoff(std::chrono::nanoseconds pause, std::stop_token st);

  // The command task and its parts.
  void commandTask(std::stop_token st);
  void commandConnection(std::stop_token st);
  std::optional<ErrorT> authenticate(TcpConn& conn);
  void notifyAuth(const std::optional<ErrorT>& err);
  void serveCommands(std::stop_token st, CmdSession& session);
  StatusT handleEvent(CmdSession& session, CmdEvent event);
  StatusT sendCommand(CmdSession& session, brisq_cmd_instr instr);
  StatusT onTick(CmdSession& session);
  void deliverAnswer(brisq_cmd_instr instr);
  void commandReceiver(CmdSession& session);
  void heartbeatTicker(std::stop_token st, CmdSession& session);

  // The data task and its parts.
  void dataTask(std::stop_token st);
  DataRun dataConnection(std::stop_token st);
  bool dataLinkCurrent(const DataSession& session) const;
  void dataReceiver(std::stop_token st, DataSession& session);
  void dataSender(std::stop_token st, DataSession& session);

  std::string host_;
  std::uint16_t port_ = 0;
  mutable std::mutex errMu_;
  std::optional<std::string> lastError_;
  std::string user_;
  std::string pass_;
  std::string queue_;
  std::string queue_type_;
  mutable std::mutex keyMu_;
  brisq_rk key_;
  // The live links, read and replaced by several tasks.
  mutable std::mutex connMu_;
  std::shared_ptr<TcpConn> cmd_conn_;
  std::shared_ptr<TcpConn> data_conn_;
  std::atomic<bool> stop_{false};

  mutable std::shared_mutex hb_mu_;
  bool cmd_hb_needed_ = false;
  Duration cmd_hb_interval_ = std::chrono::seconds(1);
  Duration cmd_hb_max_age_ = std::chrono::seconds(3);
  std::chrono::steady_clock::time_point cmd_hb_last_{};

  bool peermode_ = false;
  std::size_t qmaxlen_ = kDefaultBacklog;
  std::atomic<bool> non_blocking_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> data_ready_{false};
  std::atomic<bool> sync_hooks_{false};
  std::atomic<bool> credsDone_{false};
  // Counts successful authentications; a data link belongs to the one it was opened under.
  std::atomic<std::uint64_t> authGen_{0};

  std::unique_ptr<dravik::toolkit::BoundedQueue<brisq_cmd_instr>> cmdq_;
  std::unique_ptr<dravik::toolkit::BoundedQueue<Message>> q_;
  std::unique_ptr<dravik::toolkit::BoundedQueue<backMessage>> backq_;
  std::unique_ptr<dravik::toolkit::BoundedQueue<bool>> signal_;
  std::unique_ptr<dravik::toolkit::BoundedQueue<bool>> done_cmd_;
  std::unique_ptr<dravik::toolkit::BoundedQueue<bool>> done_data_;
  std::atomic<Hooks*> hooks_{nullptr};
  std::mutex enqueue_mu_;
  Timing timing_;

  std::mutex sessionMu_;
  std::shared_ptr<CmdSession> session_;
  // Messages taken for a data link whose write failed; sent first on the next link.
  std::mutex pendingMu_;
  std::deque<Message> pending_;

  std::mutex shutdownMu_;
  bool shutDown_ = false;
  std::jthread cmdTask_;
  std::jthread dataTask_;
};

std::unique_ptr<Client> NewClient();

}  // namespace brisqkit
