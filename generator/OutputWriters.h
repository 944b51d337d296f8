#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// One file of a run, as it is handed to the writers.
struct OutputFile {
    std::string path;
    std::string bytes;  ///< written as they are, unless `make` is set
    /// Makes the bytes on the writing thread (a page assembled from its parts, a photo read on a
    /// connection of the writers'); reads only what it captured and what stays unchanged for the run.
    std::function<void(std::string& bytes)> make;
    bool photo = false;  ///< a photo's errors read as a blob copy's, a page's as a line list's
};

/// The processors this process may run on (its affinity, as taskset sets it).
int UsableCores();

/// How many threads write the files of a run: VELMORA_GENERATE_WORKERS when it is set (0 writes
/// every file on the run's own thread), else one per usable core, at most 8, and none on a single core.
int OutputWriterThreads();

/// Writes the files of a run on worker threads. Batches are handed over in the run's order and
/// numbered on, file by file, from 0; each batch is written in its order by one thread, and
/// batches are taken in the order they came. After a failure, files numbered after it are no
/// longer written, while those before it still are, so that the failure reported is the
/// first one in the run's order. With 0 threads every batch is written at once, by Submit.
class OutputWriters {
public:
    explicit OutputWriters(int threads);
    ~OutputWriters();  ///< Finish()
    OutputWriters(const OutputWriters&) = delete;
    OutputWriters& operator=(const OutputWriters&) = delete;

    /// Hands a batch over, `bytes` its size in memory; waits while the batches waiting hold
    /// more than the budget.
    void Submit(std::vector<OutputFile> batch, std::size_t bytes);
    /// True once a file could not be written.
    bool Failed() const;
    /// Waits until everything handed over is written or passed over, and stops the threads.
    void Finish();
    /// After Finish: the first failure in file order, or null.
    std::exception_ptr FirstFailure() const;
    /// After Finish: the numbers of the files handed over that were not created, in order.
    std::vector<std::size_t> NotCreated() const;

private:
    struct Batch {
        std::size_t first = 0;
        std::size_t bytes = 0;
        std::vector<OutputFile> files;
    };
    void Work();
    void Write(Batch& batch);

    mutable std::mutex m_mutex;
    std::condition_variable m_work;   ///< a batch waits, or the writers are to stop
    std::condition_variable m_space;  ///< bytes were written
    std::deque<Batch> m_queue;
    std::size_t m_waitingBytes = 0;  ///< of the batches handed over and not yet written
    std::size_t m_next = 0;          ///< number of the next file handed over
    bool m_stopping = false;
    std::map<std::size_t, std::exception_ptr> m_failures;
    std::size_t m_firstFailure = static_cast<std::size_t>(-1);
    std::vector<std::size_t> m_notCreated;
    std::vector<std::thread> m_threads;
};
