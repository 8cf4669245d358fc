// Jobs, and the wrappers that a scheduler puts around every job it adds.
#ifndef DULM_SCHED_CHAIN_H_
#define DULM_SCHED_CHAIN_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dulm::sched {

class Job {
 public:
  virtual ~Job() = default;
  virtual std::string Name() const = 0;
  // Called on a pool worker, possibly while earlier runs of the same job still go on.
  virtual void Run() = 0;
};

// A named plain function.
class FuncJob : public Job {
 public:
  FuncJob(std::string n, std::function<void()> f) : n_(std::move(n)), f_(std::move(f)) {}
  std::string Name() const override { return n_; }
  void Run() override {
    if (f_) f_();
  }

 private:
  std::string n_;
  std::function<void()> f_;
};

using JobWrapper = std::function<std::shared_ptr<Job>(std::shared_ptr<Job>)>;

struct Chain {
  std::vector<JobWrapper> wrappers;

  // Applies the wrappers from the last to the first, so the first ends up outermost; without
  // wrappers, j itself.
  std::shared_ptr<Job> Then(std::shared_ptr<Job> j) const {
    for (auto it = wrappers.rbegin(); it != wrappers.rend(); ++it) j = (*it)(std::move(j));
    return j;
  }
};

}  // namespace dulm::sched

#endif  // DULM_SCHED_CHAIN_H_
