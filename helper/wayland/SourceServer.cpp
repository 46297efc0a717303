#include "SourceServer.hpp"

#include "loop/Timers.hpp"
#include "pluvo/core/Paster.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace pluvo::helper::wayland {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool isTextType(const std::string& type) {
    return std::find_if(std::begin(textTypes), std::end(textTypes),
                        [&](const char* t) { return type == t; }) != std::end(textTypes);
}

using clipboard::latin1;

int milliseconds(double seconds) {
    return static_cast<int>(std::ceil(std::max(0.0, seconds) * 1000));
}

} // namespace

std::vector<std::string> offeredTypes(const core::PasteboardItems& items,
                                      const core::PasteboardItem* ownText) {
    std::vector<std::string> types;
    auto add = [&](const std::string& type) {
        if (!contains(types, type)) {
            types.push_back(type);
        }
    };
    for (const auto& item : items) {
        if (!item) {
            continue;
        }
        const bool own = item.get() == ownText || item->isPromised(core::pasteboardTypeString);
        for (const std::string& type : item->types()) {
            add(type);
            if (!own) {
                continue;
            }
            if (type == core::pasteboardTypeString) {
                for (const char* text : textTypes) {
                    add(text);
                }
            }
            if (type == core::skipMarks[2]) {
                add(passwordManagerHint);
            }
        }
    }
    return types;
}

std::optional<TypeAnswer> answerFor(const core::PasteboardItems& items, const std::string& mime) {
    for (const auto& item : items) {
        if (!item) {
            continue;
        }
        std::vector<std::string> types = item->types();
        if (contains(types, mime)) {
            return TypeAnswer{item, mime, TypeAnswer::Form::asIs};
        }
        if (isTextType(mime) && contains(types, core::pasteboardTypeString)) {
            return TypeAnswer{item, core::pasteboardTypeString,
                              mime == "STRING" ? TypeAnswer::Form::latin1 : TypeAnswer::Form::asIs};
        }
        if (mime == passwordManagerHint && contains(types, core::skipMarks[2])) {
            return TypeAnswer{item, mime, TypeAnswer::Form::secret};
        }
    }
    return std::nullopt;
}

// -- answering a request ------------------------------------------------------------------------

void SourceServer::answer(UniqueFd fd, const std::string& mime, core::PasteboardItems items,
                          std::uint64_t contents) {
    std::optional<TypeAnswer> answer = answerFor(items, mime);
    if (!answer) {
        return; // nothing to give: the reader sees an empty answer
    }
    const bool promised =
        answer->form != TypeAnswer::Form::secret && answer->item->isPromised(answer->type);
    const core::Requester who = promised ? readers_.readerOf(fd.get()) : core::Requester::other;
    const auto underWay = std::count_if(transfers_.begin(), transfers_.end(),
                                        [&](const Transfer& t) { return t.contents == contents; });
    if (static_cast<std::size_t>(underWay) >= transfersAtOnce &&
        !(who == core::Requester::frontApp && readers_.canTell())) {
        return; // past the answers under way at once: an empty answer, the data never made
    }
    std::optional<core::Bytes> data;
    bool awaited = false;
    if (answer->form == TypeAnswer::Form::secret) {
        data = core::Bytes("secret");
    } else {
        awaited = promised && who == core::Requester::frontApp;
        data = answer->item->dataForType(answer->type, who);
        if (data && answer->form == TypeAnswer::Form::latin1) {
            data = core::Bytes(latin1(data->view()));
        }
    }
    if (!data) {
        return; // nothing to give: the reader sees an empty answer
    }
    start(contents, std::move(fd), std::move(*data), awaited);
}

// -- writing without blocking ------------------------------------------------------------------

void SourceServer::start(std::uint64_t contents, UniqueFd fd, core::Bytes data, bool awaited) {
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        return;
    }
    const int pipe = fd.get();
    transfers_.push_back(Transfer{contents, std::move(fd), std::move(data), 0, now(), {}, awaited});
    auto it = std::prev(transfers_.end());
    if (progress(*it)) {
        it->watch = SourceHandle::watch(context_, pipe, G_IO_OUT,
                                        [this, it](GIOCondition) { return writable(it); });
    } else {
        end(it);
    }
    if (!timer_.active() && (!transfers_.empty() || !drains_.empty())) {
        timer_ = SourceHandle::every(context_, 1.0, [this] { return checkTransfers(); });
    }
}

// Writes what the pipe takes now; false when the transfer is over (all written, or the reader
// has gone).
bool SourceServer::progress(Transfer& transfer) {
    while (transfer.offset < transfer.data.size()) {
        ssize_t written = write(transfer.fd.get(), transfer.data.data() + transfer.offset,
                                transfer.data.size() - transfer.offset);
        if (written > 0) {
            transfer.offset += static_cast<std::size_t>(written);
            transfer.lastActivity = now();
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // Full for now, or the reader has gone.
        return written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return false; // all written
}

bool SourceServer::writable(Transfers::iterator it) {
    if (progress(*it)) {
        return true;
    }
    end(it); // its watch with it
    return false;
}

void SourceServer::end(Transfers::iterator it) {
    it->watch.reset();
    if (it->awaited && it->offset == it->data.size()) {
        // All written: watch what the reader has yet to take, through a reading end of the
        // helper's own (the writing end closes, so that the reader sees the end).
        const std::string path = "/proc/self/fd/" + std::to_string(it->fd.get());
        UniqueFd watcher(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (watcher) {
            drains_.push_back({std::move(watcher), now()});
        }
    }
    transfers_.erase(it);
}

std::vector<pollfd> SourceServer::pipesOf(Which which) const {
    std::vector<pollfd> pipes;
    for (const Transfer& t : transfers_) {
        if (which == Which::all || t.awaited) {
            pipes.push_back({t.fd.get(), POLLOUT, 0});
        }
    }
    return pipes;
}

void SourceServer::progressAll(Which which) {
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        auto next = std::next(it);
        if ((which == Which::all || it->awaited) && !progress(*it)) {
            end(it);
        }
        it = next;
    }
}

// -- readers that stall, and pastes still being taken in ------------------------------------

bool SourceServer::checkTransfers() {
    const double moment = now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        auto next = std::next(it);
        if (moment - it->lastActivity > transferIdleLimit) {
            end(it);
        }
        it = next;
    }
    pruneDrains(pasteDrainLimit);
    return !transfers_.empty() || !drains_.empty();
}

void SourceServer::pruneDrains(double limit) {
    const double moment = now();
    std::erase_if(drains_, [&](const Drain& drain) {
        int unread = 0;
        const bool unfinished = ioctl(drain.watcher.get(), FIONREAD, &unread) == 0 && unread > 0;
        return !unfinished || moment - drain.since >= limit;
    });
}

void SourceServer::awaitPaste(int connection, const std::function<bool()>& handleEvents) {
    const double deadline = now() + pasteDrainLimit;
    bool watching = connection >= 0 && handleEvents;
    for (;;) {
        pruneDrains(pasteDrainLimit);
        std::vector<pollfd> fds = pipesOf(Which::awaited);
        const double left = deadline - now();
        if ((drains_.empty() && fds.empty()) || left <= 0) {
            return;
        }
        // A pipe already written shows its reader's progress nowhere: it is looked at again
        // every 2 ms.
        const int timeout = std::min(milliseconds(left), fds.empty() ? 2 : 20);
        if (watching) {
            fds.push_back({connection, POLLIN, 0});
        }
        if (fds.empty()) {
            usleep(static_cast<useconds_t>(timeout) * 1000);
        } else {
            poll(fds.data(), fds.size(), timeout);
        }
        if (watching && fds.back().revents != 0) {
            watching = handleEvents();
        }
        progressAll(Which::awaited);
    }
}

void SourceServer::finish(double deadline) {
    while (!transfers_.empty()) {
        const double left = deadline - now();
        if (left <= 0) {
            break;
        }
        std::vector<pollfd> pipes = pipesOf(Which::all);
        if (poll(pipes.data(), pipes.size(), milliseconds(left)) <= 0) {
            break;
        }
        progressAll(Which::all);
    }
}

} // namespace pluvo::helper::wayland
