// A work item run through run_transfer, as a job run calls it, with every progress report
// it made kept in order: what the copy and application tests check of one run.
#pragma once

#include <utility>
#include <vector>

#include "qmr-transfer/transfer.hpp"

namespace qmr::transfer::testing {

struct RunResult {
  TransferOutcome outcome;
  std::vector<TransferProgress> reports;
};

inline RunResult run_item(const WorkItem& item) {
  RunResult result;
  result.outcome = run_transfer(item, [&](TransferProgress p) { result.reports.push_back(std::move(p)); });
  return result;
}

}  // namespace qmr::transfer::testing
