// A host linked against libcastvault.so through the installed headers only.
#include <castvault/RecordManager.h>

#include <cstdio>
#include <string>

int main() {
  RecordManager* manager = CreateRecordManager();
  if (!manager) return 1;
  int lines = 0;
  manager->m_logCallback = [&lines](int level, std::string text) {
    ++lines;
    std::printf("[%d] %s\n", level, text.c_str());
  };
  manager->Log(3, "embedded host says %s", "hello");
  manager->StopEncodeCache();
  delete manager;
  return lines >= 1 ? 0 : 2;
}
