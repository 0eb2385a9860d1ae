// The strip pipeline: every stage sees every strip in order in its slot and a slot is never in two
// stages at once, whatever the slot count; failures and exceptions of each stage stop the job and
// come back (the earliest in serial order); its threads take no asynchronous signal.
#include "application/pipeline/strip_pipeline.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using gmmsig::run_strips;
using gmmsig::StripFailure;
using gmmsig::StripStage;
using gmmsig::StripStages;

// A job over `count` strips in `slots` slots: read puts 10 * s in the slot, process adds 1, write
// appends the slot's value; each stage checks that it has the slot to itself and the strip it
// expects. stages.write is left out when `writes` is false (then process records the values).
struct Job {
  Job(std::size_t count, int slots, bool writes)
      : count(count), slot_values(static_cast<std::size_t>(slots)), owner(slots) {
    for (auto &o : owner) o = -1;
    auto take = [this](StripStage stage, std::size_t strip, int slot, std::size_t *next) {
      int idle = -1;
      if (!owner[slot].compare_exchange_strong(idle, static_cast<int>(stage))) ++clashes;
      if (strip != (*next)++ || slot != static_cast<int>(strip % owner.size())) ++disorder;
      // Give the other stages time to run into this slot if they could: the writer is the slow
      // stage, so the reader is always waiting for the slot it frees.
      std::this_thread::sleep_for(
          std::chrono::microseconds(stage == StripStage::write ? 200 : strip % 3 * 20));
    };
    auto give = [this](int slot) { owner[slot] = -1; };
    stages.read = [=](std::size_t s, int slot, std::string *) {
      take(StripStage::read, s, slot, &next_read);
      slot_values[slot] = 10 * static_cast<long>(s);
      give(slot);
      return true;
    };
    stages.process = [=](std::size_t s, int slot, std::string *) {
      take(StripStage::process, s, slot, &next_process);
      slot_values[slot] += 1;
      if (!this->writes) out.push_back(slot_values[slot]);
      give(slot);
      return true;
    };
    if (writes)
      stages.write = [=](std::size_t s, int slot, std::string *) {
        take(StripStage::write, s, slot, &next_write);
        out.push_back(slot_values[slot]);
        give(slot);
        return true;
      };
    stages.progress = [this](std::size_t done) { progress.push_back(done); };
    this->writes = writes;
  }

  std::size_t count;
  bool writes = true;
  StripStages stages;
  std::vector<long> slot_values, out;
  std::vector<std::atomic<int>> owner;
  std::atomic<int> clashes{0}, disorder{0};
  std::size_t next_read = 0, next_process = 0, next_write = 0;
  std::vector<std::size_t> progress;
};

TEST(StripPipeline, EveryStripGoesThroughEveryStageInOrderInItsSlot) {
  for (int slots : {1, 2, 3, 5}) {
    for (std::size_t count : {0, 1, 2, 40}) {
      for (bool writes : {true, false}) {
        Job job(count, slots, writes);
        StripFailure failure;
        ASSERT_TRUE(run_strips(count, slots, job.stages, &failure)) << failure.message;
        std::vector<long> want;
        for (std::size_t s = 0; s < count; ++s) want.push_back(10 * static_cast<long>(s) + 1);
        const std::string where = "slots " + std::to_string(slots) + ", " + std::to_string(count) +
                                  " strips" + (writes ? "" : ", no write");
        EXPECT_EQ(job.out, want) << where;
        EXPECT_EQ(job.clashes, 0) << where;
        EXPECT_EQ(job.disorder, 0) << where;
        ASSERT_FALSE(count > 0 && job.progress.empty()) << where;
        for (std::size_t i = 1; i < job.progress.size(); ++i)
          EXPECT_LT(job.progress[i - 1], job.progress[i]) << where;
        if (count > 0) {
          EXPECT_EQ(job.progress.back(), count) << where;
        }
      }
    }
  }
}

TEST(StripPipeline, AFailingStageStopsTheJobWithItsMessage) {
  for (int slots : {1, 3}) {
    for (StripStage stage : {StripStage::read, StripStage::process, StripStage::write}) {
      Job job(30, slots, true);
      const auto inner = stage == StripStage::read      ? job.stages.read
                         : stage == StripStage::process ? job.stages.process
                                                        : job.stages.write;
      auto failing = [inner](std::size_t s, int slot, std::string *error) {
        if (s == 7) {
          *error = "strip 7: No space left on device";
          return false;
        }
        return inner(s, slot, error);
      };
      (stage == StripStage::read      ? job.stages.read
       : stage == StripStage::process ? job.stages.process
                                      : job.stages.write) = failing;
      StripFailure failure;
      const std::string where =
          "slots " + std::to_string(slots) + ", stage " + std::to_string(static_cast<int>(stage));
      ASSERT_FALSE(run_strips(30, slots, job.stages, &failure)) << where;
      EXPECT_EQ(failure.stage, stage) << where;
      EXPECT_EQ(failure.strip, 7u) << where;
      EXPECT_EQ(failure.message, "strip 7: No space left on device") << where;
      // Nothing past the failing strip is written, and the stages stopped soon after it.
      EXPECT_LE(job.out.size(), 7u) << where;
      EXPECT_LE(job.next_read, 7u + static_cast<std::size_t>(slots)) << where;
    }
  }
}

TEST(StripPipeline, OfTwoFailuresTheOneASerialRunMeetsFirstIsKept) {
  // The writer, already at strip 2, fails there only after the reader has failed at strip 4:
  // later in time but earlier in the job, the write failure is the one reported.
  Job job(10, 3, true);
  std::atomic<bool> writing_2{false}, reader_failed{false};
  const auto read = job.stages.read, write = job.stages.write;
  job.stages.read = [&, read](std::size_t s, int slot, std::string *error) {
    if (s == 4) {
      while (!writing_2) std::this_thread::yield();
      *error = "read 4";
      reader_failed = true;
      return false;
    }
    return read(s, slot, error);
  };
  job.stages.write = [&, write](std::size_t s, int slot, std::string *error) {
    if (s == 2) {
      writing_2 = true;
      while (!reader_failed) std::this_thread::yield();
      *error = "write 2";
      return false;
    }
    return write(s, slot, error);
  };
  StripFailure failure;
  ASSERT_FALSE(run_strips(10, 3, job.stages, &failure));
  EXPECT_EQ(failure.stage, StripStage::write);
  EXPECT_EQ(failure.strip, 2u);
  EXPECT_EQ(failure.message, "write 2");
}

TEST(StripPipeline, ExceptionsOfAnyStageComeBackToTheCaller) {
  for (int slots : {1, 3}) {
    Job job(20, slots, true);
    job.stages.process = [](std::size_t s, int, std::string *) -> bool {
      if (s == 5) throw std::bad_alloc();
      return true;
    };
    EXPECT_THROW(run_strips(20, slots, job.stages, nullptr), std::bad_alloc) << slots;
    Job writer(20, slots, true);
    writer.stages.write = [](std::size_t s, int, std::string *) -> bool {
      if (s == 3) throw std::runtime_error("writer");
      return true;
    };
    EXPECT_THROW(run_strips(20, slots, writer.stages, nullptr), std::runtime_error) << slots;
  }
}

TEST(StripPipeline, ItsThreadsTakeNoAsynchronousSignal) {
  auto blocked = [](int sig) {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, sig) == 1;
  };
  ASSERT_FALSE(blocked(SIGTERM));
  std::atomic<int> unblocked{0};
  StripStages stages;
  stages.read = [&](std::size_t, int, std::string *) {
    unblocked += !blocked(SIGTERM) + !blocked(SIGINT);
    return true;
  };
  stages.process = [](std::size_t, int, std::string *) { return true; };
  stages.write = stages.read;
  ASSERT_TRUE(run_strips(6, 3, stages, nullptr));
  EXPECT_EQ(unblocked, 0);
  EXPECT_FALSE(blocked(SIGTERM));  // the caller's own mask is as it was
}

}  // namespace
