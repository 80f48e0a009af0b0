#include "core/src/termsum/file.h"

namespace velkor {

TermFileReader::TermFileReader(const std::string& path) : in_(std::make_unique<GzipFileReader>(path)) {
  uint64_t header[3];
  in_->read_exact(header, sizeof header);
  remaining_ = header[0];
  key_bytes_ = header[1];
  n_sites_ = header[2];
  if (remaining_ == 0) in_->finish();
}

void TermFileReader::read_key() {
  if (key_.size() == key_bytes_) {
    in_->read_exact(key_.data(), key_.size());
    return;
  }
  // The first record: the buffer grows as the key's bytes arrive, so a header claiming huge keys costs
  // only what the file really holds.
  constexpr uint64_t kStep = uint64_t{1} << 16;
  key_.clear();
  uint64_t have = 0;
  while (have < key_bytes_) {
    uint64_t chunk = std::min(key_bytes_ - have, std::max(have, kStep));
    key_.resize(static_cast<size_t>(have + chunk));
    in_->read_exact(key_.data() + have, static_cast<size_t>(chunk));
    have += chunk;
  }
}

}  // namespace velkor
