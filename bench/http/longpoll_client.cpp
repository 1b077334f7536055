// Long-poll load client: holds N GET /changes?since=REV&wait=W requests open on
// one server, reads the server's RSS and thread count while they wait, then makes
// one change through POST /mkdir and times every answer. Plain POSIX sockets and
// epoll, no dependencies; built by the bench scripts with g++ -O2.
//
// The same load can be put on any long-poll server: -sub-path names the request
// the waiters send instead (no revision is looked up), -pub-path the target of a
// POST that makes the change instead of /mkdir. -pid takes a comma-separated list
// for a server of several processes; RSS, threads and CPU time are summed.
//
// Usage: longpoll_client -port P -pid PID[,PID...] [-conns 10000] [-wait 110]
//                        [-dirname NAME] [-host-header localhost] [-timeout 30]
//                        [-sub-path /sub/ch] [-pub-path /pub/ch] [-pub-body TEXT]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Settings of one run. Two strings choose the kind of load: subPath sets what the waiters request
// and pubPath what makes the change, and either may be set without the other. parseArgs refuses a
// run without a port, a process id or a positive connection count.
struct Options {
  int port = 0;
  std::vector<int> pids;
  int conns = 10000;
  int wait = 110;
  std::string dirname = "lp-bench";
  std::string host = "localhost";
  // Applied twice, each time from a fresh start: once to opening the connections and sending the
  // requests, and once to the answers, counted from the change.
  int timeoutSeconds = 30;
  int pauseSeconds = 0;  // extra wait before the change, to attach a profiler
  std::string subPath;   // empty: GET /changes?since=<current>&wait=<wait>
  std::string pubPath;   // empty: POST /mkdir
  std::string pubBody = "wake";
};

// One reading of a server's use of memory, threads and CPU. The default of -1 marks a value that
// could not be read, so a default-constructed ProcStatus stands for a failed reading.
struct ProcStatus {
  long rssKiB = -1;
  long threads = -1;
  double cpuSeconds = -1;  // user + system time of the whole process
};

// VmRSS and Threads of /proc/PID/status; -1 for what could not be read.
ProcStatus readStatus(int pid) {
  ProcStatus s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 tests for a prefix. strtol then skips the blanks after the label and
    // stops before the unit, so the line's number remains.
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  // utime and stime are fields 14 and 15 of /proc/PID/stat, after the ")" that ends the name.
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  // The process name may itself hold spaces and parentheses, so fields are counted from the last
  // ")" and not from the start of the line.
  auto close = all.rfind(')');
  if (close != std::string::npos) {
    const char* p = all.c_str() + close + 2;  // field 3
    char* end = nullptr;
    // Each pass steps over one space to the next field. Starting at field 3, eleven passes lead to
    // field 14, utime; a line that ends sooner leaves p null, and cpuSeconds stays at -1.
    for (int field = 3; field < 14 && *p; ++field) {
      p = std::strchr(p, ' ');
      if (!p) break;
      ++p;
    }
    if (p) {
      // strtol leaves end just behind utime, so the second call skips the space and reads stime.
      // Both are in clock ticks: at 100 ticks a second, 250 + 50 ticks give 3.0 seconds.
      long utime = std::strtol(p, &end, 10);
      long stime = std::strtol(end, nullptr, 10);
      s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  return s;
}

// The sum over several processes; -1 if any could not be read.
ProcStatus readStatus(const std::vector<int>& pids) {
  // Starts from zeros because the defaults of -1 would falsify the sum. One unreadable process
  // voids the whole sum, since a partial one would look like a smaller server.
  ProcStatus sum{0, 0, 0};
  for (int pid : pids) {
    ProcStatus s = readStatus(pid);
    if (s.rssKiB < 0 || s.threads < 0 || s.cpuSeconds < 0) return ProcStatus{};
    sum.rssKiB += s.rssKiB;
    sum.threads += s.threads;
    sum.cpuSeconds += s.cpuSeconds;
  }
  return sum;
}

// Opens a blocking connection to the loopback address, or returns -1 with nothing left open. The
// caller owns the descriptor and has to close it.
int connectBlocking(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request on a fresh connection ("Connection: close"); the whole answer.
std::optional<std::string> roundTrip(int port, const std::string& request) {
  int fd = connectBlocking(port);
  if (fd < 0) return std::nullopt;
  size_t off = 0;
  while (off < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the program.
    ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return std::nullopt;
    }
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// The "revision" member of a /changes answer.
std::optional<unsigned long long> revisionOf(const std::string& answer) {
  // The searched text is 11 characters long, which is the offset added below to reach the digits.
  auto p = answer.find("\"revision\":");
  if (p == std::string::npos) return std::nullopt;
  return std::strtoull(answer.c_str() + p + 11, nullptr, 10);
}

// A waiter moves from Connecting through Sending and Waiting to Done; Failed can follow from any
// of the first three. The set-up loop picks the handler by state, and `pending` counts the
// connections in Connecting or Sending.
enum class State { Connecting, Sending, Waiting, Done, Failed };

// One waiter. Its index in the conns vector is also its epoll tag, which is how an event finds its
// connection again.
struct Conn {
  int fd = -1;
  State state = State::Connecting;
  // Bytes of the shared request already sent, so that a partial send resumes at the right place.
  size_t sent = 0;
  std::string in;
  Clock::time_point doneAt;
  int status = 0;
};

// True once `in` holds a whole answer with a Content-Length (what /changes sends).
bool answerComplete(Conn& c) {
  auto end = c.in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  // In "HTTP/1.1 200 OK" the status code starts at offset 9 and ends before offset 12, so more
  // than 12 bytes are needed to hold it whole.
  if (c.status == 0 && c.in.size() > 12) c.status = std::atoi(c.in.c_str() + 9);
  std::string head = c.in.substr(0, end);
  // Header names are case-insensitive, so the search runs on a lower-case copy of the head; the
  // received bytes stay as they are.
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto cl = head.find("\r\ncontent-length:");
  if (cl == std::string::npos) return false;
  // 17 is the length of the searched text with its leading line break. With the blank line found
  // at 150 and a length of 40, the answer is whole at 150 + 4 + 40 = 194 bytes.
  size_t len = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
  return c.in.size() >= end + 4 + len;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void usage() {
  std::fprintf(stderr,
               "usage: longpoll_client -port P -pid PID[,PID...] [-conns N] [-wait S] [-dirname NAME]\n"
               "                       [-host-header H] [-timeout S] [-pause S]\n"
               "                       [-sub-path PATH] [-pub-path PATH] [-pub-body TEXT]\n");
  std::exit(2);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Each option takes a value, so a last argument standing alone is a usage error, whatever it
    // is.
    if (i + 1 >= argc) usage();
    std::string v = argv[++i];
    if (a == "-port") o.port = std::atoi(v.c_str());
    else if (a == "-pid") {
      // Splits the list at its commas. For "12,34" the first pass takes "12" and moves p to 3; the
      // second finds no comma, takes "34" and moves p past the end. A part that is not a positive
      // number ends in usage().
      for (size_t p = 0; p < v.size();) {
        size_t comma = v.find(',', p);
        if (comma == std::string::npos) comma = v.size();
        if (int pid = std::atoi(v.substr(p, comma - p).c_str()); pid > 0) o.pids.push_back(pid);
        else usage();
        p = comma + 1;
      }
    }
    else if (a == "-conns") o.conns = std::atoi(v.c_str());
    else if (a == "-wait") o.wait = std::atoi(v.c_str());
    else if (a == "-dirname") o.dirname = v;
    else if (a == "-host-header") o.host = v;
    else if (a == "-timeout") o.timeoutSeconds = std::atoi(v.c_str());
    else if (a == "-pause") o.pauseSeconds = std::atoi(v.c_str());
    else if (a == "-sub-path") o.subPath = v;
    else if (a == "-pub-path") o.pubPath = v;
    else if (a == "-pub-body") o.pubBody = v;
    else usage();
  }
  if (o.port <= 0 || o.pids.empty() || o.conns <= 0) usage();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parseArgs(argc, argv);

  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Raises the soft limit to the hard one, then reads it back, because setrlimit may fail. The 64
  // spare descriptors cover what is open besides the waiters, such as epoll, the standard streams
  // and the connection for the change.
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < static_cast<rlim_t>(opt.conns) + 64) {
    std::fprintf(stderr, "descriptor limit %llu too low for %d connections\n",
                 static_cast<unsigned long long>(rl.rlim_cur), opt.conns);
    return 1;
  }

  const std::string hostLine = "Host: " + opt.host + "\r\n";
  std::optional<unsigned long long> rev;
  std::string request;
  if (opt.subPath.empty()) {
    auto first =
        roundTrip(opt.port, "GET /changes?since=0&wait=0 HTTP/1.1\r\n" + hostLine + "Connection: close\r\n\r\n");
    rev = first ? revisionOf(*first) : std::nullopt;
    if (!rev) {
      std::fprintf(stderr, "cannot read the current revision: %s\n", first ? first->c_str() : "(no answer)");
      return 1;
    }
    // Waiting from the current revision keeps the server from answering until something newer
    // happens. There is no "Connection: close" here, so the end of an answer is recognised by its
    // length and not by the server closing.
    request = "GET /changes?since=" + std::to_string(*rev) + "&wait=" + std::to_string(opt.wait) + " HTTP/1.1\r\n" +
              hostLine + "\r\n";
  } else {
    request = "GET " + opt.subPath + " HTTP/1.1\r\n" + hostLine + "\r\n";
  }

  // Taken before the first waiter connects, as the base for the memory per waiter.
  const ProcStatus before = readStatus(opt.pids);

  int ep = epoll_create1(0);
  // Sized once and not resized afterwards: onWritable derives a connection's index from its
  // address, and the handlers hold references into the vector.
  std::vector<Conn> conns(static_cast<size_t>(opt.conns));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(opt.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // Connect in waves so that the listen backlog never overflows (a dropped SYN
  // costs a one-second retransmit and skews nothing but the set-up time).
  constexpr int kInFlight = 256;
  int opened = 0, pending = 0, sentAll = 0, failed = 0, earlyAnswers = 0;
  std::vector<epoll_event> events(1024);
  const auto setupStart = Clock::now();
  auto onWritable = [&](Conn& c) {
    if (c.state == State::Connecting) {
      // A non-blocking connect reports its end as writability whether it succeeded or not;
      // SO_ERROR tells which.
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        c.state = State::Failed;
        --pending;
        ++failed;
        return;
      }
      c.state = State::Sending;
    }
    if (c.state != State::Sending) return;
    while (c.sent < request.size()) {
      ssize_t n = send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
      // The socket buffer is full. EPOLLOUT is still registered, so the next event continues from
      // c.sent.
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        c.state = State::Failed;
        --pending;
        ++failed;
        return;
      }
      c.sent += static_cast<size_t>(n);
    }
    c.state = State::Waiting;
    --pending;
    ++sentAll;
    // From here on just answers matter. An idle socket is nearly always writable, so keeping
    // EPOLLOUT would make epoll_wait return at once without end. EPOLL_CTL_MOD replaces the tag
    // too, so the index is set again.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(&c - conns.data());
    epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
  };
  auto onReadable = [&](Conn& c) {
    char buf[4096];
    for (;;) {
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) break;
      if (c.state != State::Done) {  // closed before a whole answer
        c.state = State::Failed;
        ++failed;
      }
      // A closed socket stays readable, and epoll would report it again on each call. It leaves
      // the epoll set here, while its descriptor stays open until the end of main.
      epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      return;
    }
    if (c.state == State::Waiting && answerComplete(c)) {
      c.state = State::Done;
      c.doneAt = Clock::now();
    }
  };

  while (sentAll + failed < opt.conns) {
    // Tops up the wave: 256 connections start at first, and each one that has sent its request or
    // failed makes room for another.
    while (opened < opt.conns && pending < kInFlight) {
      Conn& c = conns[static_cast<size_t>(opened)];
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (c.fd < 0) {
        std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
        return 1;
      }
      int one = 1;
      setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // EINPROGRESS is the normal result. A connect that succeeds at once takes the same path,
      // since its socket is then writable and SO_ERROR is 0.
      int r = connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      if (r != 0 && errno != EINPROGRESS) {
        std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
        return 1;
      }
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.u32 = static_cast<uint32_t>(opened);
      epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
      ++opened;
      ++pending;
    }
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    for (int i = 0; i < n; ++i) {
      Conn& c = conns[events[static_cast<size_t>(i)].data.u32];
      if (c.state == State::Connecting || c.state == State::Sending) onWritable(c);
      else if (c.state == State::Waiting) onReadable(c);
    }
    if (Clock::now() - setupStart > std::chrono::seconds(opt.timeoutSeconds)) {
      std::fprintf(stderr, "set-up timed out: %d sent, %d failed\n", sentAll, failed);
      return 1;
    }
  }
  const auto setupEnd = Clock::now();

  // All requests are sent; give the server time to read and park every one.
  // Settled once RSS has not moved for a second (at least two seconds in all).
  ProcStatus waiting = readStatus(opt.pids);
  {
    long last = waiting.rssKiB;
    int stable = 0;
    for (int i = 0; i < 40 && stable < 4; ++i) {
      int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 250);
      for (int k = 0; k < n; ++k) onReadable(conns[events[static_cast<size_t>(k)].data.u32]);
      waiting = readStatus(opt.pids);
      // Passes before i = 7 do not count. Without events a pass lasts 250 ms, so counting starts
      // after 2 s, four equal readings end the loop after 2.75 s at the earliest, and 40 passes
      // limit it to about 10 s.
      stable = (i >= 7 && waiting.rssKiB == last) ? stable + 1 : 0;
      last = waiting.rssKiB;
    }
  }
  for (auto& c : conns)
    if (c.state == State::Done || (c.state == State::Waiting && !c.in.empty())) ++earlyAnswers;

  if (opt.pauseSeconds > 0) {
    std::fprintf(stderr, "all %d waiting; the change follows in %d s\n", opt.conns, opt.pauseSeconds);
    std::this_thread::sleep_for(std::chrono::seconds(opt.pauseSeconds));
  }
  // Read after the pause, so that CPU time the server spends during it does not count towards
  // answering.
  const ProcStatus beforeChange = readStatus(opt.pids);

  // The change: one folder made at the sync root, or one message published.
  const bool publish = !opt.pubPath.empty();
  const std::string body = publish ? opt.pubBody : "{\"dirname\":\"" + opt.dirname + "\"}";
  const std::string mkdir = "POST " + (publish ? opt.pubPath : std::string("/mkdir")) + " HTTP/1.1\r\n" + hostLine +
                            "Content-Type: " + (publish ? "text/plain" : "application/json") +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                            body;
  // Connected before the clock starts, so that the latencies do not include this handshake.
  int mfd = connectBlocking(opt.port);
  if (mfd < 0) {
    std::fprintf(stderr, "cannot connect for the change\n");
    return 1;
  }
  int mflags = fcntl(mfd, F_GETFL);
  const auto changeAt = Clock::now();
  if (send(mfd, mkdir.data(), mkdir.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(mkdir.size())) {
    std::fprintf(stderr, "cannot send the change\n");
    return 1;
  }
  // Switched after the request is out: the send above relies on blocking to take the whole
  // request, while the read loop below needs EAGAIN to return to the other connections.
  fcntl(mfd, F_SETFL, mflags | O_NONBLOCK);
  std::string mkdirAnswer;
  std::optional<Clock::time_point> mkdirAnsweredAt;
  epoll_event mev{};
  mev.events = EPOLLIN;
  // A tag no waiter can have, since theirs are indexes below opt.conns, which is an int.
  mev.data.u32 = UINT32_MAX;
  epoll_ctl(ep, EPOLL_CTL_ADD, mfd, &mev);

  int answered = 0;
  // Waiters already done are counted here, because the loop below adds a connection only when it
  // changes to Done.
  for (auto& c : conns) answered += c.state == State::Done;
  const auto deadline = changeAt + std::chrono::seconds(opt.timeoutSeconds);
  // The change's own answer may come after the last waiter's (Nchan answers
  // the publisher once it has delivered): wait for both.
  while ((answered + failed < opt.conns || !mkdirAnsweredAt) && Clock::now() < deadline) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
    for (int i = 0; i < n; ++i) {
      uint32_t id = events[static_cast<size_t>(i)].data.u32;
      if (id == UINT32_MAX) {
        char buf[1024];
        ssize_t r;
        while ((r = recv(mfd, buf, sizeof buf, 0)) > 0) {
          // Takes the time of the first bytes, not of the whole answer.
          if (!mkdirAnsweredAt) mkdirAnsweredAt = Clock::now();
          mkdirAnswer.append(buf, static_cast<size_t>(r));
        }
        if (r == 0) epoll_ctl(ep, EPOLL_CTL_DEL, mfd, nullptr);
        continue;
      }
      Conn& c = conns[id];
      // A finished connection can still raise an event, for instance when the server closes it,
      // and must not be counted twice.
      const bool wasDone = c.state == State::Done;
      onReadable(c);
      if (!wasDone && c.state == State::Done) ++answered;
    }
  }
  const ProcStatus after = readStatus(opt.pids);

  std::vector<double> lat;
  int non200 = 0;
  for (auto& c : conns) {
    if (c.state != State::Done) continue;
    lat.push_back(ms(c.doneAt - changeAt));
    if (c.status != 200) ++non200;
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    if (lat.empty()) return -1.0;
    // Rounds to the nearest rank: with 10,000 latencies, p = 0.99 gives 0.99 * 9999 + 0.5 =
    // 9899.51, so index 9899.
    size_t i = static_cast<size_t>(p * static_cast<double>(lat.size() - 1) + 0.5);
    return lat[std::min(i, lat.size() - 1)];
  };
  std::string mkdirStatus = mkdirAnswer.size() > 12 ? mkdirAnswer.substr(9, 3) : "none";

  std::printf("connections          %d (failed %d, answered before the change %d)\n", opt.conns, failed, earlyAnswers);
  if (rev) std::printf("since revision       %llu\n", *rev);
  std::printf("set-up time          %.0f ms\n", ms(setupEnd - setupStart));
  std::printf("server RSS before    %ld KiB\n", before.rssKiB);
  std::printf("server RSS waiting   %ld KiB\n", waiting.rssKiB);
  std::printf("RSS per waiter       %.2f KiB\n",
              static_cast<double>(waiting.rssKiB - before.rssKiB) / static_cast<double>(opt.conns));
  std::printf("server threads       before %ld, waiting %ld, after %ld\n", before.threads, waiting.threads, after.threads);
  std::printf("%-20s %s after %.1f ms\n", publish ? "publish answer" : "mkdir answer", mkdirStatus.c_str(),
              mkdirAnsweredAt ? ms(*mkdirAnsweredAt - changeAt) : -1.0);
  std::printf("answered             %d of %d (non-200: %d)\n", answered, opt.conns, non200);
  std::printf("latency from change  p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", pct(0.50), pct(0.99),
              lat.empty() ? -1.0 : lat.back());
  // Covers the time from just before the change until the wait loop ended. For example, 0.5 s of
  // CPU time is 500 ms, or 50 us per answer for 10,000 answers.
  const double wakeCpuMs = (after.cpuSeconds - beforeChange.cpuSeconds) * 1000;
  std::printf("server CPU to answer %.0f ms (%.1f us per answer)\n", wakeCpuMs,
              answered > 0 ? wakeCpuMs * 1000 / answered : -1.0);
  // One machine-readable line for run.sh.
  std::printf("RESULT conns=%d failed=%d early=%d rss_before_kib=%ld rss_waiting_kib=%ld threads_before=%ld "
              "threads_waiting=%ld threads_after=%ld answered=%d p50_ms=%.1f p99_ms=%.1f max_ms=%.1f mkdir_ms=%.1f "
              "wake_cpu_ms=%.0f change_status=%s non200=%d\n",
              opt.conns, failed, earlyAnswers, before.rssKiB, waiting.rssKiB, before.threads, waiting.threads,
              after.threads, answered, pct(0.50), pct(0.99), lat.empty() ? -1.0 : lat.back(),
              mkdirAnsweredAt ? ms(*mkdirAnsweredAt - changeAt) : -1.0, wakeCpuMs, mkdirStatus.c_str(), non200);
  for (auto& c : conns)
    if (c.fd >= 0) close(c.fd);
  close(mfd);
  // Exit status 3 tells an incomplete run, whose figures were still printed, from a failed set-up
  // (1) and wrong usage (2).
  return answered == opt.conns ? 0 : 3;
}
