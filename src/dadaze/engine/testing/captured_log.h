// A logger whose records a test reads back: each as one line "LEVEL msg
// k=v k=v", fields in the order logged. Thread-safe: engines log from
// their own threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dadaze/engine/logger.h"

namespace korvel::dadaze::engine::testing {

class CapturedLog {
 public:
  // A logger writing here from floor up.
  Logger logger(Level floor = Level::kTrace);
  std::vector<std::string> Lines() const;
  // The lines whose message is msg.
  std::vector<std::string> With(std::string_view msg) const;
  void Clear();

 private:
  struct Shared {
    mutable std::mutex mu;
    std::vector<std::pair<std::string, std::string>> lines;  // message, whole line
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace korvel::dadaze::engine::testing
