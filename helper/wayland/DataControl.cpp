#include "DataControl.hpp"

#include "ext-data-control-v1-client-protocol.h"
#include "loop/MainQueue.hpp"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <algorithm>
#include <unistd.h>
#include <unordered_map>

namespace pluvo::helper::wayland {

std::vector<std::string> withoutDuplicates(const std::vector<std::string>& types) {
    std::vector<std::string> kept;
    for (const std::string& type : types) {
        if (std::find(kept.begin(), kept.end(), type) == kept.end()) {
            kept.push_back(type);
        }
    }
    return kept;
}

void DataOffer::addType(const char* type) {
    if (type && std::find(types_.begin(), types_.end(), type) == types_.end()) {
        types_.emplace_back(type);
    }
}

namespace {

// The two protocols' names for the same requests.
struct Ext {
    using Manager = ext_data_control_manager_v1;
    using Device = ext_data_control_device_v1;
    using Source = ext_data_control_source_v1;
    using Offer = ext_data_control_offer_v1;
    using DeviceListener = ext_data_control_device_v1_listener;
    using SourceListener = ext_data_control_source_v1_listener;
    using OfferListener = ext_data_control_offer_v1_listener;
    static constexpr const wl_interface* manager = &ext_data_control_manager_v1_interface;
    static constexpr const char* name = "ext_data_control_v1";
    static Device* device(Manager* m, wl_seat* seat) {
        return ext_data_control_manager_v1_get_data_device(m, seat);
    }
    static Source* source(Manager* m) { return ext_data_control_manager_v1_create_data_source(m); }
    static void destroy(Manager* m) { ext_data_control_manager_v1_destroy(m); }
    static void destroy(Device* d) { ext_data_control_device_v1_destroy(d); }
    static void destroy(Source* s) { ext_data_control_source_v1_destroy(s); }
    static void destroy(Offer* o) { ext_data_control_offer_v1_destroy(o); }
    static void offer(Source* s, const char* type) { ext_data_control_source_v1_offer(s, type); }
    static void select(Device* d, Source* s) { ext_data_control_device_v1_set_selection(d, s); }
    static void selectPrimary(Device* d, Source* s) {
        ext_data_control_device_v1_set_primary_selection(d, s);
    }
    // The version that has the primary selection.
    static constexpr std::uint32_t primaryVersion = 1;
    static void receive(Offer* o, const char* type, int fd) {
        ext_data_control_offer_v1_receive(o, type, fd);
    }
    static void listen(Device* d, const DeviceListener* l, void* data) {
        ext_data_control_device_v1_add_listener(d, l, data);
    }
    static void listen(Source* s, const SourceListener* l, void* data) {
        ext_data_control_source_v1_add_listener(s, l, data);
    }
    static void listen(Offer* o, const OfferListener* l, void* data) {
        ext_data_control_offer_v1_add_listener(o, l, data);
    }
};

struct Wlr {
    using Manager = zwlr_data_control_manager_v1;
    using Device = zwlr_data_control_device_v1;
    using Source = zwlr_data_control_source_v1;
    using Offer = zwlr_data_control_offer_v1;
    using DeviceListener = zwlr_data_control_device_v1_listener;
    using SourceListener = zwlr_data_control_source_v1_listener;
    using OfferListener = zwlr_data_control_offer_v1_listener;
    static constexpr const wl_interface* manager = &zwlr_data_control_manager_v1_interface;
    static constexpr const char* name = "zwlr_data_control_v1";
    static Device* device(Manager* m, wl_seat* seat) {
        return zwlr_data_control_manager_v1_get_data_device(m, seat);
    }
    static Source* source(Manager* m) { return zwlr_data_control_manager_v1_create_data_source(m); }
    static void destroy(Manager* m) { zwlr_data_control_manager_v1_destroy(m); }
    static void destroy(Device* d) { zwlr_data_control_device_v1_destroy(d); }
    static void destroy(Source* s) { zwlr_data_control_source_v1_destroy(s); }
    static void destroy(Offer* o) { zwlr_data_control_offer_v1_destroy(o); }
    static void offer(Source* s, const char* type) { zwlr_data_control_source_v1_offer(s, type); }
    static void select(Device* d, Source* s) { zwlr_data_control_device_v1_set_selection(d, s); }
    static void selectPrimary(Device* d, Source* s) {
        zwlr_data_control_device_v1_set_primary_selection(d, s);
    }
    static constexpr std::uint32_t primaryVersion = 2;
    static void receive(Offer* o, const char* type, int fd) {
        zwlr_data_control_offer_v1_receive(o, type, fd);
    }
    static void listen(Device* d, const DeviceListener* l, void* data) {
        zwlr_data_control_device_v1_add_listener(d, l, data);
    }
    static void listen(Source* s, const SourceListener* l, void* data) {
        zwlr_data_control_source_v1_add_listener(s, l, data);
    }
    static void listen(Offer* o, const OfferListener* l, void* data) {
        zwlr_data_control_offer_v1_add_listener(o, l, data);
    }
};

template <class P> class DataControlOf final : public DataControl {
public:
    using Manager = typename P::Manager;
    using Device = typename P::Device;
    using Source = typename P::Source;
    using Offer = typename P::Offer;

    DataControlOf(Manager* manager, wl_seat* seat, Handler& handler, Selection which)
        : manager_(manager), handler_(handler), which_(which) {
        device_ = P::device(manager_, seat);
        P::listen(device_, &deviceListener, this);
    }

    ~DataControlOf() override {
        offers_.clear();
        if (device_) {
            P::destroy(device_);
        }
        P::destroy(manager_);
    }

    const char* protocol() const override { return P::name; }

    wl_proxy* createSource(const std::vector<std::string>& types) override {
        Source* source = P::source(manager_);
        for (const std::string& type : types) {
            P::offer(source, type.c_str());
        }
        P::listen(source, &sourceListener, this);
        return reinterpret_cast<wl_proxy*>(source);
    }

    void destroySource(wl_proxy* source) override {
        if (source) {
            P::destroy(reinterpret_cast<Source*>(source));
        }
    }

    void setSelection(wl_proxy* source) override {
        if (!device_) {
            return;
        }
        if (which_ == Selection::primary) {
            P::selectPrimary(device_, reinterpret_cast<Source*>(source));
        } else {
            P::select(device_, reinterpret_cast<Source*>(source));
        }
    }

private:
    static DataControlOf* self(void* data) { return static_cast<DataControlOf*>(data); }

    static void receiveOffer(wl_proxy* offer, const char* type, int fd) {
        P::receive(reinterpret_cast<Offer*>(offer), type, fd);
    }
    static void destroyOffer(wl_proxy* offer) { P::destroy(reinterpret_cast<Offer*>(offer)); }

    // -- the device's events
    static void dataOffer(void* data, Device*, Offer* offer) {
        auto held = std::make_shared<DataOffer>(reinterpret_cast<wl_proxy*>(offer), &receiveOffer,
                                                &destroyOffer);
        P::listen(offer, &offerListener, held.get());
        self(data)->offers_[offer] = std::move(held);
    }
    static std::shared_ptr<DataOffer> take(void* data, Offer* offer) {
        auto& offers = self(data)->offers_;
        auto it = offers.find(offer);
        if (it == offers.end()) {
            return nullptr;
        }
        std::shared_ptr<DataOffer> held = std::move(it->second);
        offers.erase(it);
        return held;
    }
    // Each device follows one of the seat's two selections and lets go of the other's offers.
    static void changed(void* data, Offer* offer, Selection which) {
        std::shared_ptr<DataOffer> held = offer ? take(data, offer) : nullptr;
        if (which == self(data)->which_) {
            runGuarded([&] { self(data)->handler_.selectionChanged(std::move(held)); });
        }
    }
    static void selection(void* data, Device*, Offer* offer) {
        changed(data, offer, Selection::clipboard);
    }
    static void finished(void* data, Device*) {
        DataControlOf* me = self(data);
        P::destroy(me->device_);
        me->device_ = nullptr;
        runGuarded([&] { me->handler_.deviceFinished(); });
    }
    static void primarySelection(void* data, Device*, Offer* offer) {
        changed(data, offer, Selection::primary);
    }
    static constexpr
        typename P::DeviceListener deviceListener{dataOffer, selection, finished, primarySelection};

    // -- the sources' events
    static void send(void* data, Source* source, const char* type, std::int32_t fd) {
        DataControlOf* me = self(data);
        bool handled = false;
        runGuarded([&] {
            me->handler_.sendRequested(reinterpret_cast<wl_proxy*>(source), type ? type : "", fd);
            handled = true;
        });
        if (!handled) {
            close(fd);
        }
    }
    static void cancelled(void* data, Source* source) {
        runGuarded(
            [&] { self(data)->handler_.sourceCancelled(reinterpret_cast<wl_proxy*>(source)); });
    }
    static constexpr typename P::SourceListener sourceListener{send, cancelled};

    // -- the offers' events
    static void offerType(void* data, Offer*, const char* type) {
        static_cast<DataOffer*>(data)->addType(type);
    }
    static constexpr typename P::OfferListener offerListener{offerType};

    Manager* manager_;
    Device* device_ = nullptr;
    Handler& handler_;
    const Selection which_;
    // Offers announced and not yet named as a selection.
    std::unordered_map<Offer*, std::shared_ptr<DataOffer>> offers_;
};

template <class P>
std::unique_ptr<DataControl> openWith(WaylandConnection& wayland, DataControl::Handler& handler,
                                      DataControl::Selection which) {
    const std::uint32_t version = which == DataControl::Selection::primary ? P::primaryVersion : 1;
    if (wayland.version(P::manager->name).value_or(0) < version) {
        return nullptr;
    }
    auto* manager = static_cast<typename P::Manager*>(wayland.bind(P::manager, version));
    if (!manager) {
        return nullptr;
    }
    return std::make_unique<DataControlOf<P>>(manager, wayland.seat(), handler, which);
}

} // namespace

std::unique_ptr<DataControl> DataControl::open(WaylandConnection& wayland, Handler& handler,
                                               Selection which) {
    if (!wayland.seat()) {
        return nullptr;
    }
    if (wayland.version(Ext::manager->name)) {
        return openWith<Ext>(wayland, handler, which);
    }
    if (wayland.version(Wlr::manager->name)) {
        return openWith<Wlr>(wayland, handler, which);
    }
    return nullptr;
}

} // namespace pluvo::helper::wayland
