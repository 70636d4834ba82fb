// Internals of the server shared by its files: a connection, the reactor that
// holds the connections waiting for a request, the worker threads that serve
// requests, the process-wide connection budget.
//
// Threads. The reactor thread owns every connection between requests: it
// accepts, does TLS handshakes, reads request heads without blocking and
// watches their time-outs. A connection whose head is complete goes to a
// worker thread (taken from the idle ones or started), which parses the head,
// runs the handler with blocking reads and writes under the stream deadlines
// and hands the connection back (kept, to close after a linger, or to close).
// Streams that cannot wait in the reactor (ServeConn with a stream of another
// transport) are served by a thread of their own for their whole life.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/internal.h"
#include "http/net.h"
#include "http/poller.h"
#include "http/server.h"
#include "http/wire.h"

namespace tavik::http {

// What happens to a connection after a worker served it.
enum class After { kKeep, kLinger, kClose };

// A connection's phase as Shutdown sees it.
enum Phase : int { kNew = 0, kActive = 1, kIdle = 2, kClosed = 3 };

// How long a refused or cut-short connection reads on before it closes, so
// that the client sees the answer rather than a reset.
inline constexpr auto kLinger = std::chrono::milliseconds(500);
// Shutdown closes a new connection that sent nothing for this long.
inline constexpr auto kStaleNew = std::chrono::seconds(5);

inline TimePoint DeadlineAfter(Duration d) {
  if (d <= Duration::zero()) return TimePoint::max();
  return std::chrono::steady_clock::now() + d;
}

struct Conn {
  explicit Conn(size_t headLimit) : buf(ConnectionBuffer(headLimit)), scan(headLimit) {}

  uint64_t id = 0;
  std::unique_ptr<Stream> stream;
  ReactorIo* io = nullptr;  // set: waits for requests in the reactor
  bool countsDescriptor = false;
  Context ctx = Context::Background();
  TimePoint created = std::chrono::steady_clock::now();

  // The head being read and what follows it. Used by one thread at a time:
  // the reactor while the connection waits, its worker while it is served.
  beast::flat_buffer buf;
  HeadScan scan;
  TimePoint requestStart{};  // first byte of the request being read; {} before it
  bool served = false;       // a request was answered on it

  // Reactor thread only.
  enum class Wait { kWorker, kHandshake, kHead, kLinger } wait = Wait::kHead;
  TimePoint deadline = TimePoint::max();
  std::list<Conn*>* queue = nullptr;
  std::list<Conn*>::iterator queuePos;

  std::atomic<int> phase{kNew};

  // The request in progress, for hang-ups and Close.
  void Abort();
  void HungUp();
  // The request being served (body consumed: watch for the hang-up).
  void Begin(CancelFunc cancel, bool watch);
  // The body was read to its end meanwhile.
  void Watch();
  void End();

 private:
  std::mutex mu_;
  CancelFunc cancel_;
  bool watching_ = false;
  bool hungUp_ = false;
};

// The server's own messages, at most kBurst a second; a message after
// suppressed ones says how many.
class ErrorLog {
 public:
  explicit ErrorLog(std::function<void(const std::string&)> sink) : sink_(std::move(sink)) {}
  void operator()(const std::string& msg);

 private:
  static constexpr int kBurst = 5;
  std::mutex mu_;
  std::function<void(const std::string&)> sink_;
  TimePoint window_{};
  int inWindow_ = 0;
  uint64_t suppressed_ = 0;
};

// Descriptors of every server's connections in the process, bounded by the
// descriptor limit less a reserve for the rest of the process.
class ConnectionBudget {
 public:
  static bool Full();
  static void Take();
  static void Give();
};

struct ListenerState {
  Listener ln;
  Context ctx = Context::Background();
  uint64_t key = 0;
  bool done = false;  // guarded by the server's mutex
  Status result;
  // Reactor thread only.
  bool paused = false;
  TimePoint resumeAt{};
  Duration backoff = std::chrono::milliseconds(5);
};

class Reactor {
 public:
  Reactor(Server::Impl& srv, std::unique_ptr<Poller> poller);
  ~Reactor();
  void Start();
  void Stop();

  // Thread-safe.
  void AddListener(std::shared_ptr<ListenerState> l);
  void AddConn(std::shared_ptr<Conn> c);
  void Return(std::shared_ptr<Conn> c, After a);
  // Hang-ups of a connection served by its own thread (until Unwatch, which
  // must come before its stream closes).
  void Watch(std::shared_ptr<Conn> c);
  void Unwatch(const std::shared_ptr<Conn>& c);
  void Wake() { poller_->Wake(); }

 private:
  void Run();
  void RunCommands();
  int Timeout(TimePoint now) const;
  void OnListener(ListenerState& l, const Poller::Event& ev);
  void NewConn(ListenerState& l, int fd);
  // Starts watching a connection that waits in `q` for up to `wait`.
  bool Begin(const std::shared_ptr<Conn>& c, std::list<Conn*>& q, Duration wait);
  void OnConn(Conn& c);
  void Handshake(Conn& c);
  void ReadHead(Conn& c);
  void HandOff(Conn& c);
  void Refuse(Conn& c, int code, const std::string& why);
  void StartLinger(Conn& c);
  void Discard(Conn& c);
  void Keep(Conn& c);
  void Arm(Conn& c, uint32_t interest);
  void Enqueue(Conn& c, std::list<Conn*>& q);
  void Dequeue(Conn& c);
  void SetDeadline(Conn& c, TimePoint t);
  void CloseConn(Conn& c);
  bool HasRoom() const;
  bool MakeRoom();
  bool EvictOne();
  void Pause(ListenerState& l, Duration d);
  void CloseListener(ListenerState& l, Status result);
  void Sweep(TimePoint now);

  Server::Impl& srv_;
  std::unique_ptr<Poller> poller_;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  std::mutex cmdMu_;  // the commands below
  std::vector<std::shared_ptr<ListenerState>> newListeners_;
  std::vector<std::shared_ptr<Conn>> newConns_;
  std::vector<std::pair<std::shared_ptr<Conn>, bool>> watches_;  // true: add
  std::vector<std::pair<std::shared_ptr<Conn>, After>> returned_;

  // State below: reactor thread only.
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns_;
  std::unordered_map<uint64_t, std::shared_ptr<ListenerState>> listeners_;
  uint64_t nextListener_ = 0;
  // Waiting connections, longest waiting first: the first to go at the bound.
  std::list<Conn*> fresh_;      // no request answered yet (handshake or first head)
  std::list<Conn*> idle_;       // kept alive between requests
  std::list<Conn*> lingering_;  // refused or cut short, closing
  std::set<std::pair<TimePoint, Conn*>> deadlines_;
  bool roomFreed_ = false;
  std::vector<uint8_t> scratch_;
};

struct Server::Impl {
  Impl(Handler h, ServerOptions o);
  ~Impl();

  Handler handler;
  ServerOptions opts;
  size_t headLimit;
  ErrorLog log;
  Duration headTimeout;       // read-header time-out (else the read time-out)
  Duration idleWait;          // idle time-out (else the read time-out)
  Duration handshakeTimeout;  // the smallest time-out

  mutable std::mutex mu;  // the state below up to `threads`
  std::condition_variable cv;
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> closed{false};
  uint64_t nextId = 1;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;
  std::atomic<size_t> open{0};
  int serving = 0;  // Serve calls running
  std::vector<std::function<void()>> onShutdown;
  uint64_t nextThread = 1;
  std::map<uint64_t, std::thread> threads;  // workers and connection threads
  std::vector<std::thread> finished;
  std::unique_ptr<Reactor> reactor;

  std::mutex workMu;  // the worker queue below
  std::condition_variable workCv;
  std::deque<std::shared_ptr<Conn>> ready;
  size_t waitingWorkers = 0;
  size_t workers = 0;
  bool stopWorkers = false;

  Status EnsureReactor();
  // Adds a connection (assigns its id); fails once the server is closed.
  Status Register(const std::shared_ptr<Conn>& c);
  void Unregister(Conn& c);
  bool StartThread(std::function<void()> fn);
  void JoinFinished();
  // Hands a connection with a complete head to a worker.
  void Dispatch(std::shared_ptr<Conn> c);
  void RetryWorkers();
  void WorkerLoop();
  void StopThreads();
  void CloseIdleThreads();
  void CloseAll();

  // Serves the requests of a connection whose head is complete (worker).
  After ServeRequests(Conn& c);
  // A connection of its own thread, from its first request to its end.
  void ServeThread(const std::shared_ptr<Conn>& c);
  // Waits a moment for the next request of a kept connection and reads what
  // came; nullopt when bytes arrived, else what to do with the connection.
  std::optional<After> AwaitNext(Conn& c);
  // One request whose head is complete in c.buf.
  After ServeOne(Conn& c);
  // Answers a request that cannot be served (blocking, short deadline).
  void Refuse(Conn& c, int code, std::string_view why, std::string_view msg = {});
};

// The whole answer to a request that cannot be read ("431 Request Header
// Fields Too Large" and the like).
std::string RefusalText(int code, std::string_view msg = {});

}  // namespace tavik::http
