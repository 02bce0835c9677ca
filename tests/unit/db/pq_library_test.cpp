// The libpq loader: the installed library loads with every function the driver calls, one
// without pipeline mode loads without it, and a missing library or function is a DbError that
// names the library.
#include "db/pq_library.h"

#include <gtest/gtest.h>

#include <string>

#include "db/error.h"

namespace velnor::db::detail {
namespace {

TEST(PqLibrary, TheInstalledLibraryLoadsAndWorks) {
  const Pq pq = load_pq(kPqLibrary);
  char* err = nullptr;
  PQconninfoOption* options = pq.PQconninfoParse("host=db.example port=5433", &err);
  ASSERT_NE(options, nullptr) << err;
  std::string port;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::string(o->keyword) == "port" && o->val != nullptr) port = o->val;
  }
  pq.PQconninfoFree(options);
  EXPECT_EQ(port, "5433");
  EXPECT_EQ(&libpq(), &libpq());
}

// Pipeline mode is all or nothing: a libpq without it (before 14) still loads, and its
// driver then runs batches statement by statement.
TEST(PqLibrary, PipelineModeIsFoundWhereTheLibraryHasIt) {
  EXPECT_TRUE(load_pq(kPqLibrary).has_pipeline());
  const Pq old = load_pq(VELNOR_PQ_WITHOUT_PIPELINE);
  EXPECT_FALSE(old.has_pipeline());
  EXPECT_NE(old.PQexecParams, nullptr);
  EXPECT_EQ(old.PQsendPrepare, nullptr);
  EXPECT_EQ(old.PQpipelineSync, nullptr);
}

TEST(PqLibrary, AMissingLibraryOrFunctionIsAnErrorNamingTheLibrary) {
  struct Case {
    const char* soname;
    std::string message_start;
  };
  const Case cases[] = {
      {"libvelnor-absent.so.0",
       "the PostgreSQL client library libvelnor-absent.so.0 could not be loaded: "
       "libvelnor-absent.so.0: cannot open shared object file"},
      {"libc.so.6", "the PostgreSQL client library libc.so.6 has no function PQcancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    try {
      load_pq(c.soname);
      ADD_FAILURE() << "loaded";
    } catch (const DbError& e) {
      EXPECT_EQ(e.kind(), DbErrorKind::other);
      EXPECT_EQ(std::string(e.what()).substr(0, c.message_start.size()), c.message_start);
    }
  }
}

}  // namespace
}  // namespace velnor::db::detail
