// The library's headers include one another without a cycle: a header that
// is reached back from one of its own includes gets declarations whose
// presence depends on which header a caller included first.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

typedef std::map<std::string, std::vector<std::string>> IncludeGraph;

// The name a line includes with #include "name", or "".
std::string QuotedInclude(const std::string& line) {
  size_t k = line.find_first_not_of(" \t");
  if (k == std::string::npos || line[k] != '#') return "";
  k = line.find_first_not_of(" \t", k + 1);
  const std::string directive = "include";
  if (k == std::string::npos || line.compare(k, directive.size(), directive) != 0) return "";
  k = line.find_first_not_of(" \t", k + directive.size());
  if (k == std::string::npos || line[k] != '"') return "";
  const size_t end = line.find('"', k + 1);
  return end == std::string::npos ? "" : line.substr(k + 1, end - k - 1);
}

// Each header of `folder` with the headers of the same folder it includes
// ("name.h" includes that name a file of the folder).
IncludeGraph IncludesIn(const fs::path& folder) {
  IncludeGraph graph;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".h") continue;
    std::vector<std::string>& out = graph[entry.path().filename().string()];
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      const std::string name = QuotedInclude(line);
      if (!name.empty() && fs::exists(folder / name)) out.push_back(name);
    }
  }
  return graph;
}

// A cycle of the graph as "a -> b -> a", or "" when there is none.
std::string FindCycle(const IncludeGraph& graph) {
  std::map<std::string, int> state;  // 1: on the path, 2: done
  std::vector<std::string> path;
  std::string cycle;
  std::function<bool(const std::string&)> visit = [&](const std::string& node) {
    state[node] = 1;
    path.push_back(node);
    const auto found = graph.find(node);
    if (found != graph.end())
      for (const std::string& next : found->second) {
        if (state[next] == 1) {
          for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it)
            cycle += *it + " -> ";
          cycle += next;
          return true;
        }
        if (state[next] == 0 && visit(next)) return true;
      }
    path.pop_back();
    state[node] = 2;
    return false;
  };
  for (const auto& node : graph)
    if (state[node.first] == 0 && visit(node.first)) break;
  return cycle;
}

TEST(Headers, QuotedIncludesAreReadFromTheirLines) {
  EXPECT_EQ(QuotedInclude("#include \"a.h\""), "a.h");
  EXPECT_EQ(QuotedInclude("  #  include \"utls/LL.h\"  // why"), "utls/LL.h");
  EXPECT_EQ(QuotedInclude("#include <vector>"), "");
  EXPECT_EQ(QuotedInclude("// #include \"a.h\""), "");
  EXPECT_EQ(QuotedInclude("#define X \"a.h\""), "");
  EXPECT_EQ(QuotedInclude("#include \"open"), "");
}

TEST(Headers, CycleSearchFindsTheCyclesOfHandMadeGraphs) {
  EXPECT_EQ(FindCycle({{"a.h", {"b.h"}}, {"b.h", {"c.h"}}, {"c.h", {}}}), "");
  EXPECT_EQ(FindCycle({{"a.h", {"b.h", "c.h"}}, {"b.h", {"c.h"}}, {"c.h", {}}}), "");
  EXPECT_EQ(FindCycle({{"a.h", {"b.h"}}, {"b.h", {"a.h"}}}), "a.h -> b.h -> a.h");
  EXPECT_EQ(FindCycle({{"a.h", {"b.h"}}, {"b.h", {"c.h"}}, {"c.h", {"b.h"}}}), "b.h -> c.h -> b.h");
  EXPECT_EQ(FindCycle({{"a.h", {"a.h"}}}), "a.h -> a.h");
}

TEST(Headers, TheLibrarysHeadersIncludeOneAnotherWithoutACycle) {
  const fs::path folder = fs::path(PEAKLET_TEST_DATA) / ".." / ".." / "src" / "peaklet";
  const IncludeGraph graph = IncludesIn(folder);
  ASSERT_GT(graph.size(), 10u) << folder;
  ASSERT_GT(graph.count("legacy.h"), 0u);
  EXPECT_EQ(FindCycle(graph), "");
}

}  // namespace
