// A job's transfer for a test or a benchmark, spelt by the fields it sets rather than by the
// ten positions of the record, whose booleans and empty texts say nothing once in a row.
// transfer(source, dest) is an enabled transfer in active mode with no user, password or
// folder, like a record left as it is made; each setter adds one field, and the builder
// stands wherever a domain::Transfer is wanted.
//   job.transfers.push_back(test::transfer("ftp://h/*.txt", "/in/").user("u").password("p").passive());
#pragma once

#include <string>
#include <utility>

#include "qmr-domain/job.hpp"

namespace qmr::test {

class TransferBuilder {
 public:
  TransferBuilder(std::string source, std::string dest) {
    transfer_.source = std::move(source);
    transfer_.dest = std::move(dest);
  }

  TransferBuilder& user(std::string value) {
    transfer_.user = std::move(value);
    return *this;
  }
  TransferBuilder& password(std::string value) {
    transfer_.password = std::move(value);
    return *this;
  }
  TransferBuilder& from_folder(std::string value) {
    transfer_.from_folder = std::move(value);
    return *this;
  }
  TransferBuilder& enabled(bool value) {
    transfer_.enabled = value;
    return *this;
  }
  TransferBuilder& delete_dest_first(bool value = true) {
    transfer_.delete_dest_first = value;
    return *this;
  }
  TransferBuilder& passive(bool value = true) {
    transfer_.passive = value;
    return *this;
  }

  // Implicit, so that a builder stands wherever a domain::Transfer is wanted.
  operator domain::Transfer() const { return transfer_; }

 private:
  domain::Transfer transfer_;
};

inline TransferBuilder transfer(std::string source, std::string dest) {
  return TransferBuilder(std::move(source), std::move(dest));
}

}  // namespace qmr::test
