// SPDX-License-Identifier: MIT
// The application-request engine: one worker thread answers the requests in
// the order they came, and an eventfd brings the answers back to the
// service's loop.
#include "AppRequests.h"

#include "Answers.h"
#include "TarvikMessageCommon.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

namespace tarvik {
namespace service {

namespace {

// Keeps slow application requests off the service's loop. Submit and SubmitIsAppRunning each make
// a job; Queue gives it an id, keeps its callback in waiting_ and passes the job on through
// Shared. Work stores the events under the same id and signals answerFd, which makes the loop call
// OnAnswers, and DeliverAnswers then finds the callback by id and runs it. The mutex guards the
// queues, the two flags and the last scan; waiting_ is used without it and so belongs to the
// loop's thread.
void ToStandardError(const std::string& line) {
    std::fprintf(stderr, "tarvik-service-manager: %s\n", line.c_str());
}

// Adds one to the eventfd's counter, which makes it readable. The result can be ignored: when the
// counter is too full to add to, the descriptor is readable already.
void Signal(int fd) {
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
}

}  // namespace

// isRunning selects AnswerIsAppRunning, and live is filled only for such a job.
struct AppRequestEngine::Job {
    uint64_t id = 0;
    std::string type;
    std::string data;
    bool isRunning = false;
    std::vector<apps::LiveApp> live;
};

// What the loop and the worker share. The worker holds it too, so that a
// worker left behind by the destructor still finds it.
struct AppRequestEngine::Shared {
    // The descriptors are closed with the last share, not by the engine's destructor, so a worker
    // left behind cannot write to a number that has since been reused for another file.
    ~Shared() {
        if (answerFd >= 0) close(answerFd);
        if (cancelFd >= 0) close(cancelFd);
    }

    AppRequestSettings settings;
    std::string busAddress;
    int answerFd = -1;  // worker to loop: answers are ready
    int cancelFd = -1;  // loop to worker: readable once stopping
    // Read without the mutex during long work, whereas stopping is read under it so that the
    // worker's wait cannot miss the change.
    std::atomic<bool> stop{false};

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finishedChanged;
    std::deque<Job> jobs;
    std::deque<std::pair<uint64_t, std::vector<OutgoingEvent>>> answers;
    bool stopping = false;
    bool finished = false;
    apps::ScanStats lastScan;
};

AppRequestEngine::AppRequestEngine(sd_event* loop, std::string busAddress, AppRequestSettings settings)
    : shared_(std::make_shared<Shared>()) {
    // From here on the log is never empty; the destructor and Work call it without a test.
    if (!settings.log) settings.log = &ToStandardError;
    shared_->settings = std::move(settings);
    shared_->busAddress = std::move(busAddress);
    shared_->answerFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    shared_->cancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared_->answerFd < 0 || shared_->cancelFd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    int r = sd_event_add_io(loop, &source_, shared_->answerFd, EPOLLIN, &AppRequestEngine::OnAnswers, this);
    if (r < 0) throw std::system_error(-r, std::generic_category(), "sd_event_add_io");

    // The worker takes no signal: they are the loop's.
    sigset_t all, old;
    // A new thread inherits the mask of its creator. Blocking before the thread starts and
    // restoring afterwards leaves no moment in which the worker could take a signal.
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        worker_ = std::thread(&AppRequestEngine::Work, shared_);
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        // The destructor does not run when a constructor throws, so the event source, which holds
        // this, has to be removed here.
        sd_event_source_disable_unref(source_);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

AppRequestEngine::~AppRequestEngine() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stopping = true;
        // Jobs not yet begun are dropped, and their callbacks are not called.
        shared_->jobs.clear();
    }
    shared_->stop = true;
    shared_->wake.notify_all();
    Signal(shared_->cancelFd);
    // Removed before the wait below, so that the loop can no longer call back into this object.
    sd_event_source_disable_unref(source_);

    bool finished;
    {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        // The predicate is tested before waiting, so a worker that has already finished costs no
        // delay. A std::thread destroyed without join or detach would end the process, hence one
        // or the other below.
        finished = shared_->finishedChanged.wait_for(lock, shared_->settings.stopWait,
                                                     [&] { return shared_->finished; });
    }
    if (finished) {
        worker_.join();
    } else {
        // Stuck in the file system (a hung network mount): it holds its own
        // share of the state and ends whenever the call returns.
        shared_->settings.log("a request is still in progress; not waiting for it");
        worker_.detach();
    }
}

void AppRequestEngine::Submit(std::string type, std::string data, Done done) {
    Job job;
    job.type = std::move(type);
    job.data = std::move(data);
    Queue(std::move(job), std::move(done));
}

void AppRequestEngine::SubmitIsAppRunning(std::string data, std::vector<std::string> liveAppIds,
                                          Done done) {
    Job job;
    job.type = brenlo::tarvik::api::IsAppRunningMessage::TYPE;
    job.data = std::move(data);
    job.isRunning = true;
    // The library's table is read here, on the loop's thread: the worker
    // never touches the library's static objects.
    for (const auto& id : std::set<std::string>(liveAppIds.begin(), liveAppIds.end()))
        job.live.emplace_back(id, brenlo::tarvik::impl::TarvikMessageCommon::AppIdToSpecifier(id));
    Queue(std::move(job), std::move(done));
}

apps::ScanStats AppRequestEngine::LastScan() const {
    // Returns a copy made under the lock, as the worker replaces lastScan after each answer it
    // stores.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->lastScan;
}

void AppRequestEngine::Queue(Job job, Done done) {
    job.id = ++next_;
    // Stored before the job is passed on, so that an answer from the worker and a refusal are both
    // delivered by the same lookup.
    waiting_[job.id] = std::move(done);
    bool busy;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        // Counts waiting jobs, not the one being answered: with a limit of 8, nine can be in hand.
        // The job is moved only if accepted, so its fields are still usable for the refusal.
        busy = shared_->jobs.size() >= shared_->settings.queueLimit;
        if (!busy) shared_->jobs.push_back(std::move(job));
    }
    if (!busy) {
        shared_->wake.notify_one();
        return;
    }
    std::vector<OutgoingEvent> answers = apps::RefusedAnswer(
        job.type, job.data, "too many application requests are waiting; ask again later");
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->answers.emplace_back(job.id, std::move(answers));
    }
    // A refusal takes the same way back through the loop, so done is not called from inside
    // Submit. It may overtake the answers of requests queued earlier.
    Signal(shared_->answerFd);
}

int AppRequestEngine::OnAnswers(sd_event_source*, int fd, uint32_t, void* self) {
    uint64_t count;
    // Reading resets the counter to zero; otherwise the loop would be woken again at once. The
    // count does not matter, since DeliverAnswers takes all the answers there are.
    ssize_t ignored = read(fd, &count, sizeof count);
    (void)ignored;
    static_cast<AppRequestEngine*>(self)->DeliverAnswers();
    return 0;
}

void AppRequestEngine::DeliverAnswers() {
    std::deque<std::pair<uint64_t, std::vector<OutgoingEvent>>> ready;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        // Only the swap is done under the lock. A callback may therefore submit another request,
        // which locks the same mutex.
        ready.swap(shared_->answers);
    }
    for (auto& item : ready) {
        auto it = waiting_.find(item.first);
        if (it == waiting_.end()) continue;
        // Taken out of the map before the call, so the callback runs at most once and may itself
        // add to waiting_.
        Done done = std::move(it->second);
        waiting_.erase(it);
        // Exceptions must not cross sd-event's C frames.
        try {
            done(std::move(item.second));
        } catch (const std::exception& e) {
            shared_->settings.log(std::string("cannot deliver an answer: ") + e.what());
        }
    }
}

void AppRequestEngine::Work(std::shared_ptr<Shared> shared) {
    {
        // The inner scope destroys the answerer before finished is set, so the engine's destructor
        // does not take the worker for finished while this is still being torn down.
        apps::Answerer answerer(shared->busAddress, shared->settings, shared->settings.log,
                                shared->cancelFd, &shared->stop);
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(shared->mutex);
                shared->wake.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
                // Leaving the loop also releases the lock, which is taken again at the end.
                if (shared->stopping) break;
                job = std::move(shared->jobs.front());
                shared->jobs.pop_front();
            }
            std::vector<OutgoingEvent> answers;
            try {
                // Runs without the lock, so the loop can go on queueing while a request takes its
                // time.
                answers = job.isRunning ? answerer.AnswerIsAppRunning(job.data, job.live)
                                        : answerer.Answer(job.type, job.data);
            } catch (const std::exception& e) {
                shared->settings.log("cannot answer " + job.type + ": " + e.what());
                answers = apps::RefusedAnswer(job.type, job.data, e.what());
            }
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                // Checked again because the engine may have begun to stop during the request, and
                // then nobody is left to deliver the answer.
                if (shared->stopping) break;
                shared->answers.emplace_back(job.id, std::move(answers));
                shared->lastScan = answerer.LastScan();
            }
            Signal(shared->answerFd);
        }
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->finished = true;
    shared->finishedChanged.notify_all();
}

}  // namespace service
}  // namespace tarvik
