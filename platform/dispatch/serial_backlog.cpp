/*
 * Tracks whether one serial queue has work that can move on, and runs single blocks for its
 * thread. Each state change ends in updateBusy(), which tells the clock only about transitions. An
 * owner pops under its lock, runs the block through runQueued() unlocked, then locks again and
 * clears the running flag.
 */
#include "platform/dispatch/serial_backlog.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace platform::dispatch::detail {

namespace {

const void*& currentQueueSlot()
{
    thread_local const void* queue = nullptr;
    return queue;
}

void releaseActivity(Block& block)
{
    // The reset keeps a block met by both park() and takeAll() from leaving its activity twice.
    if (block.activity) {
        block.activity->leave();
        block.activity.reset();
    }
}

}  // namespace

void SerialBacklog::push(Block block)
{
    // Behind a parked block it cannot start before someone else acts: to a manual clock it is parked too.
    if (running_ && parked_)
        releaseActivity(block);
    items_.push_back(std::move(block));
    updateBusy();
}

Block SerialBacklog::pop()
{
    Block block = std::move(items_.front());
    items_.pop_front();
    // Set before updateBusy(): popping the last block would otherwise make the queue look idle
    // before it runs.
    running_ = true;
    updateBusy();
    return block;
}

void SerialBacklog::setRunning(bool running)
{
    running_ = running;
    updateBusy();
}

void SerialBacklog::setAttached(bool attached)
{
    attached_ = attached;
    updateBusy();
}

std::deque<Block> SerialBacklog::takeAll()
{
    std::deque<Block> taken;
    taken.swap(items_);
    for (Block& b : taken)
        releaseActivity(b);
    updateBusy();
    return taken;
}

void SerialBacklog::park()
{
    parked_ = true;
    // Blocks behind a parked one cannot start before someone else acts: to a manual clock they are
    // parked too.
    for (Block& b : items_)
        releaseActivity(b);
    updateBusy();
}

void SerialBacklog::unpark()
{
    parked_ = false;
    updateBusy();
}

void SerialBacklog::updateBusy()
{
    // A queue adds at most one unit: three pushes to an idle, attached queue call addBusy(1) once.
    const bool busy = attached_ && (running_ ? !parked_ : !items_.empty());
    if (busy != countedBusy_) {
        countedBusy_ = busy;
        addBusy(busy ? 1 : -1);
    }
}

void runQueued(const void* queue, const std::string& label, ParkHook* hook, Block& block)
{
    const void* outer = std::exchange(currentQueueSlot(), queue);
    try {
        runBlock(hook, std::move(block.activity), block.work);
    } catch (const std::exception& e) {
        abortWith("a block on \"" + label + "\" threw: " + e.what());
    } catch (...) {
        abortWith("a block on \"" + label + "\" threw a non-standard exception");
    }
    currentQueueSlot() = outer;
    // Destroys the captures now; SerialCore::run() would otherwise destroy them with its lock held
    // again.
    block.work = nullptr;
}

const void* currentQueue()
{
    return currentQueueSlot();
}

void abortWith(const std::string& message)
{
    std::fprintf(stderr, "dispatch: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace platform::dispatch::detail
