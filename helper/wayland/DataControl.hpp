// A seat's clipboard through a data-control protocol, which lets a client without a focused
// surface read and set the selection: ext-data-control-v1 where the compositor offers it, else
// zwlr-data-control-v1 (the same requests and events under older names).
//
// Main thread only; events arrive while the connection is dispatched.
#pragma once

#include "WaylandConnection.hpp"

#include <memory>
#include <string>
#include <vector>

struct wl_proxy;

namespace pluvo::helper::wayland {

// The MIME types in their first order, each once (some compositors offer duplicates).
std::vector<std::string> withoutDuplicates(const std::vector<std::string>& types);

// The selection of another client, as offered to the helper.
class DataOffer {
public:
    using Receive = void (*)(wl_proxy*, const char*, int);
    using Destroy = void (*)(wl_proxy*);
    DataOffer(wl_proxy* offer, Receive receiveRequest, Destroy destroyRequest)
        : offer_(offer), receive_(receiveRequest), destroy_(destroyRequest) {}
    ~DataOffer() { destroy_(offer_); }
    DataOffer(const DataOffer&) = delete;
    DataOffer& operator=(const DataOffer&) = delete;

    // The offered types, each once, in the order offered.
    const std::vector<std::string>& types() const { return types_; }
    void addType(const char* type);

    // Asks the owner to write `type` into `fd` (which the caller still closes).
    void receive(const std::string& type, int fd) { receive_(offer_, type.c_str(), fd); }

private:
    wl_proxy* offer_;
    Receive receive_;
    Destroy destroy_;
    std::vector<std::string> types_;
};

class DataControl {
public:
    // The seat's selection (the clipboard), or its primary selection (what was selected last,
    // which some applications paste with Shift+Insert or the middle button).
    enum class Selection { clipboard, primary };

    // What happens on the seat's clipboard.
    class Handler {
    public:
        virtual ~Handler() = default;
        // The selection changed (by anybody, the helper included); null when it is empty.
        virtual void selectionChanged(std::shared_ptr<DataOffer> offer) = 0;
        // Someone asks for `type` of the helper's `source`: write it into `fd`, then close it.
        virtual void sendRequested(wl_proxy* source, const std::string& type, int fd) = 0;
        // `source` is no longer the selection; the handler destroys it.
        virtual void sourceCancelled(wl_proxy* source) = 0;
        // The compositor withdrew the device: the clipboard cannot be used any more.
        virtual void deviceFinished() = 0;
    };

    // Binds the data-control manager of the connection's seat for `which` selection; none when
    // the compositor has no data-control protocol (or none with a primary selection) or no
    // seat. Each device follows one selection; the handler hears of that one only.
    static std::unique_ptr<DataControl> open(WaylandConnection& wayland, Handler& handler,
                                             Selection which = Selection::clipboard);
    virtual ~DataControl() = default;

    // Which protocol is spoken: "ext_data_control_v1" or "zwlr_data_control_v1".
    virtual const char* protocol() const = 0;

    // A new source offering `types`.
    virtual wl_proxy* createSource(const std::vector<std::string>& types) = 0;
    virtual void destroySource(wl_proxy* source) = 0;
    // Makes `source` the selection (of the kind the device follows); null empties it.
    virtual void setSelection(wl_proxy* source) = 0;
};

} // namespace pluvo::helper::wayland
