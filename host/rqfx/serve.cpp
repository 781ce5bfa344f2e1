// rqfx serve: the preview page and its JSON API over a local HTTP server.
//
// The server keeps one set of effect modules (loaded at start from rqfx's plug-in
// folders, never from the page), a pool of hosts per effect so several renders can
// run at once, and a cache of decoded source images.  Every file it reads or writes
// lies under the root folder; paths from requests are checked before any access.
//
// A page tab sends its renders with a client id and a sequence number.  Each client
// renders one request at a time; a request that a newer one of the same client has
// overtaken is answered 409 before it starts and between the stages of its chain,
// so dragging a slider never queues up stale work.
#include "serve.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <thread>
#include <unordered_map>

#include "chain.h"
#include "effects.h"
#include "embedded_files.h"
#include "image_io.h"
#include "preview.h"

namespace rqfx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using rqhost::Depth;
using rqhost::Host;
using rqhost::RenderPath;
using rqhost::World;
using Clock = std::chrono::steady_clock;

// Requests other than uploads carry small JSON bodies.
constexpr size_t kMaxJsonBody = size_t{1} << 20;
constexpr size_t kMaxStages = 16;
constexpr size_t kMaxSettings = 1024;
// Walking the root stops after this many entries, so a huge tree cannot stall a page.
constexpr int kMaxListed = 20000;
constexpr int kMaxListDepth = 8;
// Hosts kept per effect once their render is done.
constexpr size_t kIdleHosts = 4;

// An answer other than 200, with a one-line message for the page.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& msg) : std::runtime_error(msg), status(status) {}
  int status;
};

// A newer request of the same client overtook this one.
class Superseded : public std::exception {};

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsImageName(const fs::path& p) {
  const std::string ext = Lower(p.extension().string());
  return ext == ".png" || ext == ".tif" || ext == ".tiff" || ext == ".tga" || ext == ".exr" ||
         ext == ".jpg" || ext == ".jpeg";
}

void SendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& msg) {
  SendJson(res, status, json{{"error", msg}});
}

// ---------------------------------------------------------------------------
// The root folder

class Root {
 public:
  explicit Root(const std::string& dir) {
    std::error_code ec;
    path_ = fs::canonical(dir, ec);
    if (ec || !fs::is_directory(path_, ec))
      throw UsageError("--root '" + dir + "' is not a folder");
  }
  const fs::path& path() const { return path_; }

  bool Contains(const fs::path& canonical) const {
    auto [r, c] = std::mismatch(path_.begin(), path_.end(), canonical.begin(), canonical.end());
    return r == path_.end();
  }

  // Refuses what could name something outside the root before touching the disk:
  // an empty or absolute path, a NUL, a '..' component.  Query strings arrive
  // decoded, so "%2e%2e%2f" is caught here as "../".
  static void CheckRelative(const std::string& rel) {
    if (rel.empty()) throw HttpError(400, "no path given");
    if (rel.find('\0') != std::string::npos) throw HttpError(400, "a path must not hold NUL");
    if (rel.front() == '/') throw HttpError(400, "absolute paths are refused: '" + rel + "'");
    for (const fs::path& part : fs::path(rel))
      if (part == "..") throw HttpError(400, "'..' is refused in paths: '" + rel + "'");
  }

  // An existing regular file below the root, symlinks resolved.
  fs::path File(const std::string& rel) const {
    CheckRelative(rel);
    std::error_code ec;
    const fs::path real = fs::canonical(path_ / rel, ec);
    if (ec) throw HttpError(404, "no such file under the root: '" + rel + "'");
    if (!Contains(real)) throw HttpError(403, "'" + rel + "' leads outside the root");
    if (!fs::is_regular_file(real, ec)) throw HttpError(400, "'" + rel + "' is not a file");
    return real;
  }

  // A folder below the root (made when missing), for writing into.
  fs::path Folder(const std::string& rel) const {
    CheckRelative(rel);
    std::error_code ec;
    fs::create_directory(path_ / rel, ec);
    const fs::path real = fs::canonical(path_ / rel, ec);
    if (ec || !fs::is_directory(real, ec)) throw HttpError(500, "cannot make folder '" + rel + "'");
    if (!Contains(real)) throw HttpError(403, "'" + rel + "' leads outside the root");
    return real;
  }

  std::string Relative(const fs::path& canonical) const {
    return canonical.lexically_relative(path_).generic_string();
  }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------------------
// Image headers and decoded sources

struct FileStamp {
  int64_t mtime_ns = 0;
  int64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw HttpError(404, "cannot stat '" + p.string() + "'");
  return FileStamp{int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                   int64_t{st.st_size}};
}

class Images {
 public:
  Images(const ServeOptions& o)
      : max_side_(o.max_side), max_pixels_(o.max_pixels), cache_bytes_(o.cache_bytes) {}

  // The file's header (cached while the file is unchanged).  ImageError when the
  // file is no image; HttpError 413 when it is larger than the server takes, so no
  // pixel memory is ever allocated for it.
  ImageInfo Probe(const fs::path& file) {
    const FileStamp stamp = StampOf(file);
    {
      std::lock_guard<std::mutex> lock(m_);
      auto it = probes_.find(file.string());
      if (it != probes_.end() && it->second.first == stamp) return Checked(file, it->second.second);
    }
    const ImageInfo info = ProbeImage(file.string());
    std::lock_guard<std::mutex> lock(m_);
    if (probes_.size() > 50000) probes_.clear();
    probes_[file.string()] = {stamp, info};
    return Checked(file, info);
  }

  struct Source {
    std::shared_ptr<const World> world;
    ImageInfo info;
  };

  // The file's pixels at the depth asked for (its own depth when none is).
  Source Read(const fs::path& file, std::optional<Depth> depth) {
    const ImageInfo info = Probe(file);
    const Depth d = depth.value_or(info.file_depth);
    const FileStamp stamp = StampOf(file);
    const std::string key = file.string() + "\n" + std::to_string(int(d));
    {
      std::lock_guard<std::mutex> lock(m_);
      for (auto it = cache_.begin(); it != cache_.end(); ++it)
        if (it->key == key && it->stamp == stamp) {
          cache_.splice(cache_.begin(), cache_, it);
          return Source{it->world, info};
        }
    }
    const auto world = std::make_shared<const World>(ReadImage(file.string(), d));
    const size_t bytes = static_cast<size_t>(world->rowbytes()) * world->height();
    std::lock_guard<std::mutex> lock(m_);
    cache_.push_front(Entry{key, stamp, world, bytes});
    cached_ += bytes;
    while (cached_ > cache_bytes_ && cache_.size() > 1) {
      cached_ -= cache_.back().bytes;
      cache_.pop_back();
    }
    return Source{world, info};
  }

 private:
  const ImageInfo& Checked(const fs::path& file, const ImageInfo& info) const {
    if (info.width > max_side_ || info.height > max_side_ ||
        int64_t{info.width} * info.height > max_pixels_)
      throw HttpError(413, "'" + file.filename().string() + "' is " + std::to_string(info.width) +
                               "x" + std::to_string(info.height) +
                               "; rqfx serve takes images up to " + std::to_string(max_side_) +
                               " pixels a side and " + std::to_string(max_pixels_) + " pixels");
    return info;
  }

  struct Entry {
    std::string key;
    FileStamp stamp;
    std::shared_ptr<const World> world;
    size_t bytes;
  };
  int max_side_;
  long long max_pixels_;
  size_t cache_bytes_;
  std::mutex m_;
  std::map<std::string, std::pair<FileStamp, ImageInfo>> probes_;
  std::list<Entry> cache_;
  size_t cached_ = 0;
};

// ---------------------------------------------------------------------------
// Effects and their hosts

class Effects {
 public:
  explicit Effects(const std::vector<std::string>& dirs) {
    for (const ModuleFile& m : FindModules(dirs)) {
      try {
        auto host = LoadHost(m.path);
        auto e = std::make_unique<Entry>();
        e->short_name = m.short_name;
        e->match_name = host->match_name();
        e->path = m.path;
        e->info = InfoJson(*host);
        e->info.erase("path");  // the page has no business with module paths
        e->info["short_name"] = m.short_name;
        e->keys.assign(host->params().size(), std::string());
        for (const json& p : e->info["params"])
          if (p.contains("key")) e->keys[p["index"].get<size_t>()] = p["key"].get<std::string>();
        e->idle.push_back(std::move(host));
        entries_.push_back(std::move(e));
      } catch (const std::exception& ex) {
        std::cerr << "rqfx: warning: skipping " << m.path << ": " << ex.what() << "\n";
      }
    }
  }

  bool empty() const { return entries_.empty(); }

  json List() const {
    json list = json::array();
    for (const auto& e : entries_) list.push_back(e->info);
    return list;
  }

  // A host of the effect for one render; back in the pool when the lease ends.
  class Lease {
   public:
    Lease(Effects* owner, size_t index, std::unique_ptr<Host> host)
        : owner_(owner), index_(index), host_(std::move(host)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (host_) owner_->Return(index_, std::move(host_));
    }
    Host& host() { return *host_; }

   private:
    Effects* owner_;
    size_t index_;
    std::unique_ptr<Host> host_;
  };

  // By short name or match name, any case.  Only modules loaded at start count.
  size_t Find(const std::string& name) const {
    const std::string want = Lower(name);
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i]->short_name == want || Lower(entries_[i]->match_name) == want) return i;
    throw HttpError(400, "unknown effect '" + name + "'");
  }
  const std::string& ShortName(size_t i) const { return entries_[i]->short_name; }

  // A KEY=VALUE setting with the parameter named by its ASCII key where the key is
  // an index ("1=4.5" -> "size=4.5"), as a person would type it.
  std::string Keyed(size_t i, const std::string& setting) const {
    const size_t eq = setting.find('=');
    const std::string key = setting.substr(0, eq);
    if (eq == std::string::npos || key.empty() ||
        !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return setting;
    const size_t index = std::stoul(key);
    const auto& keys = entries_[i]->keys;
    return index < keys.size() && !keys[index].empty() ? keys[index] + setting.substr(eq) : setting;
  }

  Lease Acquire(size_t i) {
    Entry& e = *entries_[i];
    {
      std::lock_guard<std::mutex> lock(m_);
      if (!e.idle.empty()) {
        auto host = std::move(e.idle.back());
        e.idle.pop_back();
        return Lease(this, i, std::move(host));
      }
    }
    try {
      return Lease(this, i, LoadHost(e.path));
    } catch (const std::exception& ex) {
      throw HttpError(500, ex.what());
    }
  }

 private:
  struct Entry {
    std::string short_name, match_name, path;
    json info;
    std::vector<std::string> keys;  // ASCII key by parameter index
    std::vector<std::unique_ptr<Host>> idle;
  };
  void Return(size_t i, std::unique_ptr<Host> host) {
    std::lock_guard<std::mutex> lock(m_);
    if (entries_[i]->idle.size() < kIdleHosts) entries_[i]->idle.push_back(std::move(host));
  }
  std::vector<std::unique_ptr<Entry>> entries_;
  std::mutex m_;
};

// ---------------------------------------------------------------------------
// Clients: one render at a time each, the newest request wins

class Clients {
 public:
  class Turn {
   public:
    Turn() = default;
    Turn(Clients* owner, std::string id, uint64_t seq)
        : owner_(owner), id_(std::move(id)), seq_(seq) {}
    Turn(Turn&& o) noexcept : owner_(o.owner_), id_(std::move(o.id_)), seq_(o.seq_) {
      o.owner_ = nullptr;
    }
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (owner_) owner_->End(id_);
    }
    // False once a newer request of the same client has arrived.
    bool current() const { return !owner_ || owner_->Latest(id_) == seq_; }

   private:
    Clients* owner_ = nullptr;
    std::string id_;
    uint64_t seq_ = 0;
  };

  // Waits until the client has no render running.  Throws Superseded when a newer
  // request came in meanwhile (or came first).  Requests without an id never wait.
  Turn Begin(const std::string& id, uint64_t seq) {
    if (id.empty()) return Turn();
    std::unique_lock<std::mutex> lock(m_);
    Forget();
    Client& c = map_[id];
    c.seen = Clock::now();
    if (seq < c.latest) throw Superseded();
    c.latest = seq;
    cv_.notify_all();  // a request of this client still waiting gives up
    cv_.wait(lock, [&] { return !c.busy || c.latest != seq; });
    if (c.latest != seq) throw Superseded();
    c.busy = true;
    return Turn(this, id, seq);
  }

 private:
  struct Client {
    uint64_t latest = 0;
    bool busy = false;
    Clock::time_point seen;
  };
  uint64_t Latest(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_);
    return map_[id].latest;
  }
  void End(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_);
    map_[id].busy = false;
    cv_.notify_all();
  }
  // Clients not heard of for a while are dropped, so the table stays small.
  void Forget() {
    if (map_.size() < 1000) return;
    const auto old = Clock::now() - std::chrono::minutes(10);
    for (auto it = map_.begin(); it != map_.end();)
      it = !it->second.busy && it->second.seen < old ? map_.erase(it) : std::next(it);
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Client> map_;
};

// ---------------------------------------------------------------------------
// Requests

struct JobStage {
  size_t effect = 0;                  // index into Effects
  std::vector<std::string> settings;  // KEY=VALUE, as --set takes them
};

struct Job {
  fs::path image;
  std::optional<Depth> depth;
  RenderPath path = RenderPath::kSmart;
  std::vector<JobStage> chain;
  std::optional<bool> srgb;  // float view; unset: the curve for float files only
  int max_size = 0;          // longest side of the picture sent, 0: full size
  bool png = false;          // PNG instead of raw RGBA
  std::string client;
  uint64_t seq = 0;
};

json ParseBody(const httplib::Request& req) {
  if (req.body.size() > kMaxJsonBody) throw HttpError(413, "request body too large");
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    throw HttpError(400, "the body is not a JSON object");
  return body;
}

std::string Text(const json& v, const std::string& what) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "on" : "off";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number()) return v.dump();  // shortest text that reads back as the double
  throw HttpError(400, what + " must be a string, number or boolean");
}

Job ParseJob(const json& b, const Root& root, const Effects& effects) {
  Job job;
  try {
    if (!b.contains("image") || !b["image"].is_string()) throw HttpError(400, "'image' is missing");
    job.image = root.File(b["image"].get<std::string>());
    if (b.contains("depth") && !b["depth"].is_null()) {
      const int d = b["depth"].get<int>();
      if (d != 8 && d != 16 && d != 32) throw HttpError(400, "'depth' must be 8, 16 or 32");
      job.depth = static_cast<Depth>(d);
    }
    if (b.contains("path")) {
      const std::string p = b["path"].get<std::string>();
      if (p != "smart" && p != "plain") throw HttpError(400, "'path' must be smart or plain");
      job.path = p == "plain" ? RenderPath::kPlain : RenderPath::kSmart;
    }
    if (b.contains("view") && !b["view"].is_null()) {
      const std::string v = b["view"].get<std::string>();
      if (v != "srgb" && v != "none") throw HttpError(400, "'view' must be srgb or none");
      job.srgb = v == "srgb";
    }
    if (b.contains("max_size")) job.max_size = std::clamp(b["max_size"].get<int>(), 0, 1 << 16);
    if (b.contains("format")) {
      const std::string f = b["format"].get<std::string>();
      if (f != "raw" && f != "png") throw HttpError(400, "'format' must be raw or png");
      job.png = f == "png";
    }
    if (b.contains("client")) {
      job.client = b["client"].get<std::string>();
      if (job.client.size() > 64) throw HttpError(400, "'client' is too long");
      job.seq = b.value("seq", uint64_t{0});
    }
    if (b.contains("chain")) {
      const json& chain = b["chain"];
      if (!chain.is_array()) throw HttpError(400, "'chain' must be a list of stages");
      if (chain.size() > kMaxStages)
        throw HttpError(400, "a chain holds at most " + std::to_string(kMaxStages) + " stages");
      size_t count = 0;
      for (const json& s : chain) {
        if (!s.is_object() || !s.contains("effect") || !s["effect"].is_string())
          throw HttpError(400, "each stage needs an 'effect'");
        JobStage stage;
        stage.effect = effects.Find(s["effect"].get<std::string>());
        if (s.contains("set")) {
          if (!s["set"].is_object()) throw HttpError(400, "'set' must map keys to values");
          for (const auto& [key, value] : s["set"].items()) {
            if (++count > kMaxSettings) throw HttpError(400, "too many settings");
            stage.settings.push_back(key + "=" + Text(value, "the value of '" + key + "'"));
          }
        }
        job.chain.push_back(std::move(stage));
      }
    }
  } catch (const json::exception& e) {
    throw HttpError(400, std::string("malformed request: ") + e.what());
  }
  return job;
}

// ---------------------------------------------------------------------------
// Chains
//
// Stages are rendered one after another through hosts from the pool, each stage's
// output the next one's input, all at the render depth.  The exported command line
// is what renders the same with rqfx.

struct Rendered {
  std::shared_ptr<const World> world;
  ImageInfo info;
  double render_ms = 0;
};

std::string CommandLine(const Effects& effects, const std::vector<JobStage>& chain,
                        const std::string& plugins, const fs::path& input, const fs::path& output,
                        Depth depth, RenderPath path) {
  std::string cmd = plugins.empty() ? "rqfx" : "rqfx --plugins " + ShellWord(plugins);
  cmd += " render ";
  // One stage: the one-effect form.  An empty chain is a copy: Blur at its default
  // size of 0 changes nothing.
  if (chain.size() <= 1) cmd += (chain.empty() ? "blur" : effects.ShortName(chain[0].effect)) + " ";
  cmd += ShellWord(input.string()) + " -o " + ShellWord(output.string()) + " --depth " +
         std::to_string(int(depth));
  if (path == RenderPath::kPlain) cmd += " --path plain";
  for (const JobStage& st : chain) {
    if (chain.size() > 1) cmd += " -e " + effects.ShortName(st.effect);
    for (const std::string& s : st.settings)
      cmd += " --set " + ShellWord(effects.Keyed(st.effect, s));
  }
  return cmd;
}

// ---------------------------------------------------------------------------
// The server

class Server {
 public:
  explicit Server(const ServeOptions& o)
      : options_(o), root_(o.root), images_(o), effects_(PluginDirs(o.plugins)) {}

  bool has_effects() const { return !effects_.empty(); }
  const Root& root() const { return root_; }

  void Install(httplib::Server& svr, int port) {
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
      allowed_hosts_.push_back(std::string(name) + ":" + std::to_string(port));
    loopback_ =
        options_.host == "127.0.0.1" || options_.host == "localhost" || options_.host == "::1";

    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return Guard(req, res) ? httplib::Server::HandlerResponse::Unhandled
                             : httplib::Server::HandlerResponse::Handled;
    });
    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                 std::exception_ptr) { SendError(res, 500, "internal error"); });
    svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
      if (res.body.empty())
        SendError(res, res.status,
                  res.status == 404 ? "no such page: " + req.path
                                    : "request refused (" + std::to_string(res.status) + ")");
    });

    svr.Get("/", [](const httplib::Request& req, httplib::Response& res) { Page(req, res); });
    svr.Get(R"(/[a-z_]+\.(html|js|css))",
            [](const httplib::Request& req, httplib::Response& res) { Page(req, res); });
    Route(svr, "GET", "/api/info", &Server::Info);
    Route(svr, "GET", "/api/effects", &Server::EffectsList);
    Route(svr, "GET", "/api/images", &Server::ImageList);
    Route(svr, "GET", "/api/image", &Server::SourceImage);
    Route(svr, "POST", "/api/render", &Server::Render);
    Route(svr, "POST", "/api/render-to-file", &Server::RenderToFile);
    Route(svr, "POST", "/api/export", &Server::Export);
    Route(svr, "POST", "/api/upload", &Server::Upload);
  }

 private:
  using Handler = void (Server::*)(const httplib::Request&, httplib::Response&);

  // Every API handler answers a failure as JSON with a status, never by crashing.
  void Route(httplib::Server& svr, const char* method, const char* path, Handler h) {
    auto wrapped = [this, h](const httplib::Request& req, httplib::Response& res) {
      try {
        (this->*h)(req, res);
      } catch (const HttpError& e) {
        SendError(res, e.status, Rooted(e.what()));
      } catch (const Superseded&) {
        SendError(res, 409, "superseded by a newer request");
      } catch (const ImageError& e) {
        SendError(res, 422, Rooted(e.what()));
      } catch (const UsageError& e) {
        SendError(res, 400, Rooted(e.what()));
      } catch (const EffectError& e) {
        SendError(res, 422, e.what());
      } catch (const std::bad_alloc&) {
        SendError(res, 507, "out of memory");
      } catch (const std::exception& e) {
        SendError(res, 500, Rooted(e.what()));
      }
    };
    if (std::string(method) == "GET")
      svr.Get(path, wrapped);
    else
      svr.Post(path, wrapped);
  }

  // Messages name files as the page does, relative to the root.
  std::string Rooted(std::string msg) const {
    const std::string prefix = root_.path().string() + "/";
    for (size_t pos; (pos = msg.find(prefix)) != std::string::npos;) msg.erase(pos, prefix.size());
    return msg;
  }

  // Refuses requests from other web sites: a page elsewhere must not drive a local
  // server through the user's browser.  The Host header must name this server (which
  // defeats DNS rebinding on the loopback address), an Origin must be this server's,
  // and posts must carry a content type no cross-site form can send.
  bool Guard(const httplib::Request& req, httplib::Response& res) const {
    const std::string host = Lower(req.get_header_value("Host"));
    if (loopback_ &&
        std::find(allowed_hosts_.begin(), allowed_hosts_.end(), host) == allowed_hosts_.end()) {
      SendError(res, 403, "unexpected Host header");
      return false;
    }
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && Lower(origin) != "http://" + host) {
      SendError(res, 403, "requests from other sites are refused");
      return false;
    }
    if (req.method == "POST") {
      const std::string type = Lower(req.get_header_value("Content-Type"));
      const std::string want =
          req.path == "/api/upload" ? "application/octet-stream" : "application/json";
      if (type.rfind(want, 0) != 0) {
        SendError(res, 415, "expected Content-Type " + want);
        return false;
      }
    }
    return true;
  }

  static void Page(const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.path == "/" ? "/index.html" : req.path;
    const EmbeddedFile* f = FindEmbeddedFile(path);
    if (!f) {
      SendError(res, 404, "no such page: " + req.path);
      return;
    }
    const std::string ext = fs::path(path).extension().string();
    const char* type = ext == ".html" ? "text/html; charset=utf-8"
                       : ext == ".js" ? "text/javascript; charset=utf-8"
                                      : "text/css; charset=utf-8";
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(reinterpret_cast<const char*>(f->data), f->size, type);
  }

  void Info(const httplib::Request&, httplib::Response& res) {
    SendJson(res, 200,
             json{{"root", root_.path().string()},

                  {"limits",
                   {{"max_upload_bytes", options_.max_upload},
                    {"max_side", options_.max_side},
                    {"max_pixels", options_.max_pixels}}}});
  }

  void EffectsList(const httplib::Request&, httplib::Response& res) {
    SendJson(res, 200, json{{"effects", effects_.List()}});
  }

  // Images below the root; numbered files of one pattern are one sequence, shown by
  // its first frame.
  void ImageList(const httplib::Request&, httplib::Response& res) {
    struct Seq {
      std::vector<std::pair<long long, fs::path>> frames;
      std::string pattern;
    };
    std::map<std::string, Seq> groups;  // by folder, prefix, digit count, extension
    static const std::regex kNumbered(R"(^(.*?)(\d+)$)");
    bool truncated = false;
    int visited = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(root_.path(), fs::directory_options::skip_permission_denied,
                                        ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (++visited > kMaxListed) {
        truncated = true;
        break;
      }
      const fs::path& p = it->path();
      const std::string name = p.filename().string();
      if (name.empty() || name[0] == '.') {  // hidden files, our temporary files
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory(ec)) {
        if (it.depth() >= kMaxListDepth) it.disable_recursion_pending();
        continue;
      }
      if (!IsImageName(p)) continue;
      fs::path real = fs::canonical(p, ec);
      if (ec || !root_.Contains(real) || !fs::is_regular_file(real, ec)) {
        ec.clear();
        continue;  // a symlink that leaves the root, or a dangling one
      }
      const std::string stem = p.stem().string();
      std::smatch m;
      std::string key, pattern;
      long long number = 0;
      if (std::regex_match(stem, m, kNumbered) && m[2].length() <= 12) {
        key = p.parent_path().string() + "\n" + m[1].str() + "\n" + std::to_string(m[2].length()) +
              "\n" + p.extension().string();
        pattern = m[1].str() + std::string(static_cast<size_t>(m[2].length()), '#') +
                  p.extension().string();
        number = std::stoll(m[2].str());
      } else {
        key = p.string();
      }
      Seq& s = groups[key];
      s.pattern = pattern;
      s.frames.emplace_back(number, p);
    }
    json list = json::array();
    for (auto& [key, s] : groups) {
      std::sort(s.frames.begin(), s.frames.end());
      const fs::path first = s.frames.front().second;
      const std::string rel = first.lexically_relative(root_.path()).generic_string();
      json e{{"path", rel},
             {"name", s.frames.size() > 1 ? s.pattern : first.filename().string()},
             {"dir", first.parent_path().lexically_relative(root_.path()).generic_string()},
             {"frames", s.frames.size()}};
      if (s.frames.size() > 1) e["pattern"] = s.pattern;
      try {
        const ImageInfo info = images_.Probe(fs::canonical(first));
        e["width"] = info.width;
        e["height"] = info.height;
        e["channels"] = info.channels;
        e["depth"] = int(info.file_depth);
        e["format"] = info.format;
      } catch (const std::exception& ex) {
        e["error"] = Rooted(ex.what());
      }
      list.push_back(e);
    }
    std::sort(list.begin(), list.end(),
              [](const json& a, const json& b) { return a["path"] < b["path"]; });
    SendJson(res, 200,
             json{{"root", root_.path().string()}, {"images", list}, {"truncated", truncated}});
  }

  // Renders the job's chain; the source itself for an empty chain.
  Rendered RenderJob(const Job& job, const Clients::Turn* turn) {
    Images::Source src = images_.Read(job.image, job.depth);
    const Depth d = src.world->depth();
    if (job.path == RenderPath::kPlain && d == Depth::k32)
      throw HttpError(
          400, "the plain path renders 8 and 16 bits only: choose 8 or 16 bits, or the smart path");
    Rendered r{src.world, src.info, 0};
    const auto start = Clock::now();
    for (size_t i = 0; i < job.chain.size(); ++i) {
      if (turn && !turn->current()) throw Superseded();
      const JobStage& st = job.chain[i];
      const std::string where =
          "stage " + std::to_string(i + 1) + " (" + effects_.ShortName(st.effect) + "): ";
      Effects::Lease lease = effects_.Acquire(st.effect);
      try {
        r.world = std::make_shared<const World>(
            RenderStage(lease.host(), st.settings, *r.world, job.path));
      } catch (const UsageError& e) {
        throw HttpError(400, where + e.what());
      } catch (const EffectError& e) {
        throw HttpError(422, where + e.what());
      }
    }
    r.render_ms = MsSince(start);
    return r;
  }

  void SendPicture(const Job& job, const Rendered& r, const Clients::Turn* turn,
                   Clock::time_point start, httplib::Response& res) {
    if (turn && !turn->current()) throw Superseded();
    const bool srgb = job.srgb.value_or(r.info.file_depth == Depth::k32);
    auto img = std::make_shared<Rgba8>(Shrink(DisplayImage(*r.world, srgb), job.max_size));
    res.set_header("X-Rqfx-Width", std::to_string(img->width));
    res.set_header("X-Rqfx-Height", std::to_string(img->height));
    res.set_header("X-Rqfx-Full-Width", std::to_string(r.world->width()));
    res.set_header("X-Rqfx-Full-Height", std::to_string(r.world->height()));
    res.set_header("X-Rqfx-Depth", std::to_string(int(r.world->depth())));
    res.set_header("X-Rqfx-File-Depth", std::to_string(int(r.info.file_depth)));
    res.set_header("X-Rqfx-View", srgb && r.world->depth() == Depth::k32 ? "srgb" : "none");
    res.set_header("X-Rqfx-Seq", std::to_string(job.seq));
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", r.render_ms);
    res.set_header("X-Rqfx-Render-Ms", ms);
    res.set_header("Cache-Control", "no-store");
    if (job.png) {
      std::string png = EncodePng(*img);
      std::snprintf(ms, sizeof ms, "%.1f", MsSince(start));
      res.set_header("X-Rqfx-Total-Ms", ms);
      res.set_content(png, "image/png");
      return;
    }
    std::snprintf(ms, sizeof ms, "%.1f", MsSince(start));
    res.set_header("X-Rqfx-Total-Ms", ms);
    const size_t n = img->pixels.size();
    res.set_content_provider(
        n, "application/octet-stream",
        [img](size_t offset, size_t length, httplib::DataSink& sink) {
          sink.write(reinterpret_cast<const char*>(img->pixels.data()) + offset, length);
          return true;
        });
  }

  static std::string EncodePng(const Rgba8& img) {
    std::vector<unsigned char> buf;
    OIIO::Filesystem::IOVecOutput proxy(buf);
    auto out = OIIO::ImageOutput::create("preview.png", &proxy);
    if (!out) throw std::runtime_error("no PNG writer");
    OIIO::ImageSpec spec(img.width, img.height, 4, OIIO::TypeDesc::UINT8);
    spec.attribute("oiio:UnassociatedAlpha", 1);
    spec.attribute("png:compressionLevel", 1);  // a preview: speed over size
    if (!out->open("preview.png", spec) ||
        !out->write_image(OIIO::TypeDesc::UINT8, img.pixels.data()) || !out->close())
      throw std::runtime_error("cannot encode PNG: " + out->geterror());
    return std::string(buf.begin(), buf.end());
  }

  // GET /api/image?path=REL[&depth=][&view=][&max_size=][&format=]: the source as
  // the page shows it (the "before" picture).
  void SourceImage(const httplib::Request& req, httplib::Response& res) {
    const auto start = Clock::now();
    json b{{"image", req.get_param_value("path")}};
    if (req.has_param("depth")) b["depth"] = std::atoi(req.get_param_value("depth").c_str());
    if (req.has_param("view")) b["view"] = req.get_param_value("view");
    if (req.has_param("max_size"))
      b["max_size"] = std::atoi(req.get_param_value("max_size").c_str());
    if (req.has_param("format")) b["format"] = req.get_param_value("format");
    const Job job = ParseJob(b, root_, effects_);
    SendPicture(job, RenderJob(job, nullptr), nullptr, start, res);
  }

  // POST /api/render: the chain on the image, as the page shows it.
  void Render(const httplib::Request& req, httplib::Response& res) {
    const auto start = Clock::now();
    const Job job = ParseJob(ParseBody(req), root_, effects_);
    Clients::Turn turn = clients_.Begin(job.client, job.seq);
    SendPicture(job, RenderJob(job, &turn), &turn, start, res);
  }

  // The next free name beside the source: <stem>_<effects>[_N].<ext>, in a format
  // that holds the render depth (a JPEG source gives a JPEG, 8 bits whatever the
  // depth).
  static fs::path OutputName(const fs::path& source, const std::string& tag, Depth d, int n) {
    std::string ext = source.extension().string();
    try {
      OutputType(source.string(), d);
    } catch (const ImageError&) {
      ext = d == Depth::k32 ? ".exr" : ".png";
    }
    std::string name = source.stem().string() + "_" + tag;
    if (n > 1) name += "_" + std::to_string(n);
    return source.parent_path() / (name + ext);
  }

  std::string Tag(const std::vector<JobStage>& chain) const {
    std::string tag;
    for (const JobStage& s : chain) tag += (tag.empty() ? "" : "-") + effects_.ShortName(s.effect);
    return tag.empty() ? std::string("copy") : tag;
  }

  fs::path FreeName(const Job& job, Depth d) const {
    for (int n = 1; n < 10000; ++n) {
      const fs::path p = OutputName(job.image, Tag(job.chain), d, n);
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(p, ec))) return p;
    }
    throw HttpError(409, "no free output name beside the source");
  }

  // POST /api/render-to-file: the full-resolution result written beside the source
  // under a new name, keeping the source's channels, pixel type and metadata as
  // rqfx render does.  The picture goes to a hidden temporary name first (written
  // whole, as WriteImage does), then is linked to the new name, which fails rather
  // than replace a file that appeared meanwhile.
  void RenderToFile(const httplib::Request& req, httplib::Response& res) {
    const Job job = ParseJob(ParseBody(req), root_, effects_);
    const Rendered r = RenderJob(job, nullptr);
    const Depth d = r.world->depth();
    static std::atomic<unsigned> counter{0};
    const fs::path probe = OutputName(job.image, Tag(job.chain), d, 1);
    const fs::path tmp = probe.parent_path() /
                         ("." + probe.stem().string() + ".serve-" + std::to_string(::getpid()) +
                          "-" + std::to_string(counter++) + probe.extension().string());
    const WriteReport written = WriteImage(tmp.string(), *r.world, WriteOptions{{}, &r.info});
    struct Remove {
      fs::path p;
      ~Remove() { ::unlink(p.c_str()); }
    } remove{tmp};
    for (int n = 1; n < 10000; ++n) {
      const fs::path out = OutputName(job.image, Tag(job.chain), d, n);
      if (::link(tmp.c_str(), out.c_str()) == 0) {
        json body{{"path", root_.Relative(out)},
                  {"width", r.world->width()},
                  {"height", r.world->height()},
                  {"depth", int(d)},
                  {"channels", written.channels},
                  {"format", FileTypeName(written.type)}};
        if (written.alpha_dropped)
          body["warning"] = "JPEG holds no alpha: alpha that was not full is dropped";
        SendJson(res, 200, body);
        return;
      }
      if (errno != EEXIST)
        throw HttpError(500,
                        "cannot write '" + out.filename().string() + "': " + std::strerror(errno));
    }
    throw HttpError(409, "no free output name beside the source");
  }

  // POST /api/export: the command line that renders the same, the chain file, and
  // the preset of a chain of one, as rqfx writes them.
  void Export(const httplib::Request& req, httplib::Response& res) {
    const Job job = ParseJob(ParseBody(req), root_, effects_);
    const ImageInfo info = images_.Probe(job.image);
    const Depth d = job.depth.value_or(info.file_depth);
    const fs::path out = FreeName(job, d);
    std::vector<Effects::Lease> leases;
    std::vector<const Host*> hosts;
    for (size_t i = 0; i < job.chain.size(); ++i) {
      leases.push_back(effects_.Acquire(job.chain[i].effect));
      Host& host = leases.back().host();
      host.ResetToDefaults();
      try {
        for (const std::string& s : job.chain[i].settings) ApplySetting(host, s);
      } catch (const UsageError& e) {
        throw HttpError(400, "stage " + std::to_string(i + 1) + " (" +
                                 effects_.ShortName(job.chain[i].effect) + "): " + e.what());
      }
      hosts.push_back(&host);
    }
    SendJson(
        res, 200,
        json{{"command",
              CommandLine(effects_, job.chain, options_.plugins, job.image, out, d, job.path)},
             {"output", root_.Relative(out)},
             {"chain_text", hosts.empty() ? json(nullptr) : json(ChainText(hosts))},
             {"preset_text", hosts.size() == 1 ? json(PresetText(*hosts[0])) : json(nullptr)}});
  }

  // POST /api/upload?name=FILE: a dropped file, stored as uploads/FILE (a new name
  // when taken).  Written to a temporary file, checked to be an image of a size the
  // server takes, then linked to its name.
  void Upload(const httplib::Request& req, httplib::Response& res) {
    std::string name = fs::path(req.get_param_value("name")).filename().string();
    for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
    while (!name.empty() && name[0] == '.') name.erase(0, 1);
    if (name.empty() || !IsImageName(name))
      throw HttpError(400, "upload a PNG, TIFF, TGA, EXR or JPEG file (by its name's extension)");
    if (req.body.empty()) throw HttpError(400, "the file is empty");
    const fs::path dir = root_.Folder("uploads");
    const fs::path final_name(name);
    std::string tmpl = (dir / (".upload-XXXXXX" + final_name.extension().string())).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = ::mkstemps(buf.data(), static_cast<int>(final_name.extension().string().size()));
    if (fd < 0)
      throw HttpError(500, std::string("cannot store the upload: ") + std::strerror(errno));
    struct Remove {
      std::string p;
      ~Remove() { ::unlink(p.c_str()); }
    } remove{buf.data()};
    size_t done = 0;
    while (done < req.body.size()) {
      const ssize_t w = ::write(fd, req.body.data() + done, req.body.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::close(fd);
        throw HttpError(500, std::string("cannot store the upload: ") + std::strerror(errno));
      }
      done += static_cast<size_t>(w);
    }
    ::fchmod(fd, 0644);
    ::close(fd);
    try {
      images_.Probe(fs::path(remove.p));
    } catch (const ImageError&) {
      throw HttpError(422, "'" + name + "' is not an image rqfx can read");
    }
    for (int n = 1; n < 10000; ++n) {
      const std::string stem = final_name.stem().string() + (n > 1 ? "_" + std::to_string(n) : "");
      const fs::path out = dir / (stem + final_name.extension().string());
      if (::link(remove.p.c_str(), out.c_str()) == 0) {
        SendJson(res, 200, json{{"path", root_.Relative(out)}});
        return;
      }
      if (errno != EEXIST)
        throw HttpError(500, std::string("cannot store the upload: ") + std::strerror(errno));
    }
    throw HttpError(409, "no free name for the upload");
  }

  ServeOptions options_;
  Root root_;
  Images images_;
  Effects effects_;
  Clients clients_;
  std::vector<std::string> allowed_hosts_;
  bool loopback_ = true;
};

}  // namespace

const char* const kServeFooter = R"(
Open the printed URL in a browser.  The page lists the images under --root (PNG,
TIFF, TGA, EXR; a numbered sequence by its first frame) and takes files dropped
onto it (stored in ROOT/uploads).  Build a chain of effects with their own
controls; the preview follows every change.  Compare before and after with the
split view, zoom up to 8:1, export the chain as a command line, or render the full
image to a new file beside the source.

The server listens on 127.0.0.1 unless --host names another address, and reads and
writes files only under the root.  Plug-in folders are rqfx's (--plugins,
RQFX_PLUGIN_PATH); the page cannot change them.  Ctrl-C stops it.

Examples:
  rqfx serve                      # the images of this folder, on http://127.0.0.1:8470/
  rqfx serve --root shots/ep01 --port 9000
  rqfx serve --root . --port 0    # any free port; the URL printed says which)";

int Serve(const ServeOptions& o) {
  // SIGINT and SIGTERM stop the server: every thread blocks them and one waits for
  // them, so the stop runs outside a signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a closed tab must not end the server
  ConfigureImageLibrary();     // before any thread reads or writes an image

  Server server(o);
  if (!server.has_effects())
    throw UsageError(
        "no effects found (plug-in folders searched: --plugins, RQFX_PLUGIN_PATH, beside rqfx)");

  httplib::Server svr;
  // A thread serves one connection for as long as the browser keeps it open, and a
  // page aborts the fetch of a picture it no longer needs, which costs a connection:
  // enough threads that a new render never queues behind idle connections.
  svr.new_task_queue = [] { return new httplib::ThreadPool(48); };
  svr.set_payload_max_length(o.max_upload);
  svr.set_keep_alive_max_count(1000);
  svr.set_keep_alive_timeout(2);  // idle connections end soon, so a stop is quick
  // Pictures are megabytes: without TCP_NODELAY the last segment of each waits for
  // a delayed acknowledgement, tens of milliseconds on every preview.
  svr.set_tcp_nodelay(true);
  // The library listens with a backlog of five; a gallery page or several tabs open
  // more connections than that at once, and on a busy machine the accept thread falls
  // behind, so the kernel drops or resets the surplus (an empty reply in the page).
  // The listening socket is taken as the library makes it, and given the system's
  // backlog once it is bound.  Setting options replaces the library's own, so the
  // address reuse it would set (a restart right after a stop) is set here.
  int listen_fd = -1;
  svr.set_socket_options([&listen_fd](int fd) {
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd = fd;
  });
  int port = o.port;
  if (port == 0) {
    port = svr.bind_to_any_port(o.host);
    if (port <= 0) throw UsageError("cannot listen on " + o.host + ": " + std::strerror(errno));
  } else if (!svr.bind_to_port(o.host, port)) {
    throw UsageError("cannot listen on " + o.host + ":" + std::to_string(port) + " (" +
                     std::strerror(errno) + "; --port 0 picks a free port)");
  }
  if (listen_fd >= 0) ::listen(listen_fd, SOMAXCONN);
  server.Install(svr, port);

  const bool ipv6 = o.host.find(':') != std::string::npos;
  const std::string url =
      "http://" + (ipv6 ? "[" + o.host + "]" : o.host) + ":" + std::to_string(port) + "/";
  if (o.host != "127.0.0.1" && o.host != "localhost" && o.host != "::1")
    std::cerr << "rqfx: warning: serving on " << o.host
              << ": anyone who can reach this address can read the images under "
              << server.root().path().string() << " and write beside them\n";
  std::cout << url << std::endl;
  std::cerr << "rqfx serve: images under " << server.root().path().string()
            << "; Ctrl-C stops the server\n";

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    svr.stop();
  });
  const bool ok = svr.listen_after_bind();
  pthread_kill(waiter.native_handle(), SIGTERM);  // wakes the waiter if listen ended itself
  waiter.join();
  return ok ? 0 : 1;
}

}  // namespace rqfx
