/*
 * Turns the test server's URL into a pgbouncer configuration for one database, then runs the proxy
 * on a leased port. The constructor does this in a fixed order: it writes the user list and the
 * configuration, hands their directory to postgres when run as root, starts the child and waits
 * until that very process listens. Queries then go through a URL built from the same user and
 * port.
 */
#include "pgbouncer.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <stdexcept>

namespace velnor::test {

namespace {

constexpr const char* kProgram = "/usr/sbin/pgbouncer";
// The name clients give for the test database.
constexpr const char* kDatabase = "velnor";

// The connection keywords the test server's URL sets (host, port, dbname, user, ...).
std::map<std::string, std::string> url_keywords(const std::string& url) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  if (options == nullptr) {
    const std::string message = error != nullptr ? error : "out of memory";
    // The message belongs to libpq, so it is copied into a string before it is freed here.
    PQfreemem(error);
    throw std::runtime_error("VELNOR_TEST_PG_URL does not parse: " + message);
  }
  std::map<std::string, std::string> keywords;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    // The array lists every keyword libpq knows, with a null value for those the URL leaves out.
    if (o->val != nullptr && *o->val != '\0') keywords[o->keyword] = o->val;
  }
  PQconninfoFree(options);
  return keywords;
}

}  // namespace

bool pgbouncer_installed() { return ::access(kProgram, X_OK) == 0; }

PgBouncer::PgBouncer(const TestDatabase& db) {
  std::map<std::string, std::string> server = url_keywords(pg_test_url().value_or(""));
  user_ = server.contains("user") ? server["user"] : "postgres";
  // The server session opens in the test database's schema, as its own URL's options ask.
  std::string target = "connect_query='SET search_path=" + db.schema() + "' user=" + user_;
  for (const char* keyword : {"host", "port", "dbname", "password"}) {
    if (server.contains(keyword)) target += std::string(" ") + keyword + "=" + server[keyword];
  }
  const std::string port = std::to_string(port_.port());
  // With auth_type trust no password is checked, but the user must still be listed in auth_file,
  // hence the empty password.
  write_file(dir_.path() / "users.txt", "\"" + user_ + "\" \"\"\n");
  write_file(dir_.path() / "pgbouncer.ini",
             std::string("[databases]\n") + kDatabase + " = " + target +
                 "\n\n[pgbouncer]\n"
                 "listen_addr = 127.0.0.1\n"
                 "listen_port = " + port + "\n"
                 "unix_socket_dir =\n"
                 "auth_type = trust\n"
                 "auth_file = " + (dir_.path() / "users.txt").string() + "\n"
                 "pool_mode = transaction\n"
                 "default_pool_size = 1\n"
                 "max_client_conn = 100\n");

  ChildLaunch launch;
  launch.program = kProgram;
  launch.args = {(dir_.path() / "pgbouncer.ini").string()};
  if (::geteuid() == 0) {
    const passwd* postgres = ::getpwnam("postgres");
    if (postgres == nullptr) throw std::runtime_error("no user postgres to run pgbouncer as");
    launch.uid = postgres->pw_uid;
    launch.gid = postgres->pw_gid;
    if (::chown(dir_.path().c_str(), postgres->pw_uid, postgres->pw_gid) != 0) {
      throw std::runtime_error("cannot hand " + dir_.path().string() + " to postgres");
    }
  }
  child_.emplace(launch, dir_.path());
  const pid_t pid = child_->pid();
  // The wait also ends when the child exits, so a bad start is reported at once; the second
  // running() check tells the two endings apart.
  if (!eventually([&] { return listens(pid, port_.port()) || !child_->running(); }) ||
      !child_->running()) {
    throw std::runtime_error("pgbouncer did not start: " + log());
  }
}

PgBouncer::~PgBouncer() {
  // An immediate shutdown: the test is over, whatever its clients still hold.
  child_->signal(SIGTERM);
  // Waits before the members go, so the port lease and the directory are given up only after the
  // proxy has ended.
  child_->wait_exit();
}

std::string PgBouncer::url() const {
  return "postgres://" + user_ + "@127.0.0.1:" + std::to_string(port_.port()) + "/" + kDatabase;
}

std::vector<std::vector<std::string>> PgBouncer::query(const std::string& sql) const {
  return pg_query(url(), sql);
}

}  // namespace velnor::test
