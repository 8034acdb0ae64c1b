// SPDX-License-Identifier: Apache-2.0
#pragma once

// PropertiesChanged signals built with sd-bus from fuzzer input, for the
// decoding targets of both D-Bus daemons. Most inputs give a well-formed
// body (interface name, a{sv} dictionary, then trailing elements of any
// type) whose dictionary draws its names from a small pool, so names
// repeat, and whose variants hold the decoded type or anything else
// (nested variants, arrays, structures, dictionaries); the rest give a
// body of arbitrary elements. What was appended is kept as a model, from
// which the expected decoding follows without the code under test.

#include "property_map.hpp"
#include "sdbus.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

namespace korv::fuzz
{

/** The fuzzer input, read one byte at a time; 0 once it is used up. */
class Bytes
{
public:
    Bytes(const uint8_t* data, std::size_t size) : data_(data), size_(size)
    {}
    uint8_t next()
    {
        if (size_ == 0)
        {
            return 0;
        }
        --size_;
        return *data_++;
    }
    std::size_t left() const
    {
        return size_;
    }
    uint64_t next64()
    {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
        {
            value = (value << 8) | next();
        }
        return value;
    }

private:
    const uint8_t* data_;
    std::size_t size_;
};

/** One dictionary entry as appended: its name, the contents signature of
 *  its variant and, for a basic contents type, its value. */
struct ModelEntry
{
    std::string name;
    std::string contents;
    uint64_t number = 0;
    std::string text;
};

/** What a well-formed body holds. */
struct Model
{
    std::string interface;
    std::vector<ModelEntry> entries;
};

/** The error texts of the decoding steps: the only ones it may raise. */
inline constexpr std::array<std::string_view, 13> decodingSteps = {
    "sd_bus_message_read_basic string",
    "sd_bus_message_enter_container emplace_container",
    "sd_bus_message_at_end emplace_container",
    "sd_bus_message_exit_container emplace_container",
    "sd_bus_message_enter_container pair",
    "sd_bus_message_exit_container pair",
    "sd_bus_message_verify_type variant",
    "sd_bus_message_skip variant",
    "sd_bus_message_enter_container variant",
    "sd_bus_message_read_basic bool",
    "sd_bus_message_read_basic fundamental",
    "sd_bus_message_exit_container variant",
    "sd_bus_message_peek_type variant",
};

inline bool isDecodingStep(std::string_view step)
{
    for (std::string_view known : decodingSteps)
    {
        if (known == step)
        {
            return true;
        }
    }
    return false;
}

[[noreturn]] inline void violated(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "invariant violated: %s: %s\n", what, detail.c_str());
    std::abort();
}

/** The value the decoding yields for an entry in a map of T: the variant's
 *  value when it holds exactly T's type, T's default otherwise. */
template <typename T>
T expectedValue(const ModelEntry& e)
{
    const std::string wanted(1, dbus::BasicType<T>::signature);
    if (e.contents != wanted)
    {
        return T{};
    }
    if constexpr (std::is_same_v<T, bool>)
    {
        return e.number != 0;
    }
    else if constexpr (std::is_same_v<T, std::string>)
    {
        return e.text;
    }
    else
    {
        return static_cast<T>(e.number);
    }
}

/** A sensor value: a signed 64-bit integer or a double as appended, and
 *  neither for any other contents. */
template <>
inline dbus::SensorValue expectedValue<dbus::SensorValue>(const ModelEntry& e)
{
    dbus::SensorValue value;
    if (e.contents == "x")
    {
        value.kind = dbus::SensorValue::Kind::integer;
        value.integer = static_cast<int64_t>(e.number);
    }
    else if (e.contents == "d")
    {
        value.kind = dbus::SensorValue::Kind::real;
        value.real = std::bit_cast<double>(e.number);
    }
    return value;
}

/** Whether a decoded value is the one expected. */
template <typename T>
bool sameValue(const T& got, const T& expected)
{
    return got == expected;
}

/** Doubles are compared by their bits, so that a NaN sent is a NaN read. */
inline bool sameValue(const dbus::SensorValue& got,
                      const dbus::SensorValue& expected)
{
    return got.kind == expected.kind && got.integer == expected.integer &&
           std::bit_cast<uint64_t>(got.real) ==
               std::bit_cast<uint64_t>(expected.real);
}

/** The map the decoding must yield: by name in byte order, the first
 *  occurrence of a name kept. */
template <typename T>
std::vector<std::pair<std::string, T>> expectedMap(const Model& model)
{
    std::map<std::string, T> byName;
    for (const auto& e : model.entries)
    {
        byName.emplace(e.name, expectedValue<T>(e));
    }
    return {byName.begin(), byName.end()};
}

/** Builds one message body from the input. */
class SignalBuilder
{
public:
    /** A sealed PropertiesChanged signal positioned at its body, with the
     *  model when the body is well formed; nothing when sd-bus refused to
     *  build it (the input then tests nothing). The sender, when given,
     *  is the unique name the bus daemon would have written. A target
     *  that acts on particular texts (states, names) gives them as
     *  knownTexts: a property's text value is then often one of them,
     *  which the small alphabet of any other text would never spell. */
    struct Built
    {
        dbus::Message msg;
        std::optional<Model> model;
    };

    static std::optional<Built>
    build(Bytes& in, const char* path, const char* sender = nullptr,
          std::span<const char* const> knownTexts = {})
    {
        sd_bus_message* raw = nullptr;
        if (sd_bus_message_new_signal(bus(), &raw, path,
                                      "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged") < 0)
        {
            violated("sd_bus_message_new_signal", "no message");
        }
        Built built{dbus::Message::adopt(raw), std::nullopt};
        SignalBuilder b(in, raw, knownTexts);
        bool ok =
            (in.next() % 8 != 0) ? b.wellFormed(built.model) : b.anyElements();
        ok = ok && readableSignature(sd_bus_message_get_signature(raw, 1)) &&
             (sender == nullptr ||
              sd_bus_message_set_sender(raw, sender) >= 0) &&
             sd_bus_message_seal(raw, ++cookie(), 0) >= 0 &&
             sd_bus_message_rewind(raw, 1) >= 0;
        if (!ok)
        {
            return std::nullopt;
        }
        return built;
    }

    /** Whether the body's signature begins like a PropertiesChanged body:
     *  exactly those decode without error. */
    static bool decodable(sd_bus_message* msg)
    {
        const char* sig = sd_bus_message_get_signature(msg, 1);
        return sig != nullptr && std::strncmp(sig, "sa{sv}", 6) == 0;
    }

private:
    static constexpr int maxDepth = 6;

    /** sd-bus appends signatures of 255 characters and more, but refuses
     *  to read them back (EBADMSG from the first step that looks at one),
     *  although the D-Bus limit is 255; such bodies test sd-bus, not the
     *  decoding, and are not built. */
    static bool readableSignature(const char* sig)
    {
        return sig != nullptr && std::strlen(sig) < 255;
    }
    static constexpr int maxEntries = 48;

    SignalBuilder(Bytes& in, sd_bus_message* msg,
                  std::span<const char* const> knownTexts) :
        in_(in),
        msg_(msg), knownTexts_(knownTexts)
    {}

    /** Messages need a bus that has been started; one end of a socket
     *  pair that never authenticates serves, for the whole run. */
    static sd_bus* bus()
    {
        static sd_bus* shared = [] {
            int fds[2];
            sd_bus* b = nullptr;
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0 ||
                sd_bus_new(&b) < 0 || sd_bus_set_fd(b, fds[0], fds[0]) < 0 ||
                sd_bus_start(b) < 0)
            {
                violated("bus", "cannot set up a bus for messages");
            }
            return b;
        }();
        return shared;
    }
    static uint64_t& cookie()
    {
        static uint64_t value = 0;
        return value;
    }

    bool wellFormed(std::optional<Model>& model)
    {
        Model m;
        m.interface = text();
        if (sd_bus_message_append_basic(msg_, 's', m.interface.c_str()) < 0 ||
            sd_bus_message_open_container(msg_, 'a', "{sv}") < 0)
        {
            return false;
        }
        const int count = in_.next() % (maxEntries + 1);
        for (int i = 0; i < count; ++i)
        {
            ModelEntry e;
            e.name = propertyName();
            e.contents = variantContents();
            if (!readableSignature(e.contents.c_str()) ||
                sd_bus_message_open_container(msg_, 'e', "sv") < 0 ||
                sd_bus_message_append_basic(msg_, 's', e.name.c_str()) < 0 ||
                sd_bus_message_open_container(msg_, 'v', e.contents.c_str()) <
                    0 ||
                !value(e.contents, 0, &e) ||
                sd_bus_message_close_container(msg_) < 0 ||
                sd_bus_message_close_container(msg_) < 0)
            {
                return false;
            }
            m.entries.push_back(std::move(e));
        }
        if (sd_bus_message_close_container(msg_) < 0)
        {
            return false;
        }
        // Trailing elements: usually the invalidated list, but anything.
        const int trailing = in_.next() % 4;
        for (int i = 0; i < trailing; ++i)
        {
            const std::string type =
                (in_.next() % 2 == 0) ? std::string("as") : anyType(0);
            if (!value(type, 0, nullptr))
            {
                return false;
            }
        }
        model = std::move(m);
        return true;
    }

    bool anyElements()
    {
        const int count = in_.next() % 5;
        for (int i = 0; i < count; ++i)
        {
            if (!value(anyType(0), 0, nullptr))
            {
                return false;
            }
        }
        return true;
    }

    /** Names from a small pool, so that they repeat, or any text. */
    std::string propertyName()
    {
        static constexpr const char* pool[] = {
            "CriticalAlarmHigh",
            "CriticalAlarmLow",
            "Present",
            "Value",
            "Functional",
            "RefreshTimeout",
            "RebootTimeout",
            "",
            "A",
            "AB",
            "\xc3\xa9",
        };
        const uint8_t pick = in_.next();
        if (pick < 200)
        {
            return pool[pick % std::size(pool)];
        }
        return text();
    }

    /** The variant's contents: often one of the types the daemons decode,
     *  otherwise any type. */
    std::string variantContents()
    {
        static constexpr const char* decoded[] = {"b", "t", "x", "s", "d"};
        const uint8_t pick = in_.next();
        if (pick < 160)
        {
            return decoded[pick % std::size(decoded)];
        }
        return anyType(0);
    }

    /** Valid UTF-8 text from a small alphabet that includes a two-byte
     *  character, so byte order beyond ASCII is exercised. */
    std::string text()
    {
        static constexpr const char* letters[] = {
            "A", "B", "a", "b", "Z", "z", "0", "_", ".", " ", "\xc3\xa9", "~"};
        std::string out;
        const int length = in_.next() % 12;
        for (int i = 0; i < length; ++i)
        {
            out += letters[in_.next() % std::size(letters)];
        }
        return out;
    }

    std::string objectPath()
    {
        std::string out = "/";
        const int segments = in_.next() % 3;
        for (int i = 0; i < segments; ++i)
        {
            if (i > 0)
            {
                out += '/';
            }
            out += static_cast<char>('a' + in_.next() % 26);
        }
        return out;
    }

    /** One complete type; containers only while depth allows. */
    std::string anyType(int depth)
    {
        static constexpr char basics[] = {'y', 'b', 'n', 'q', 'i', 'u',
                                          'x', 't', 'd', 's', 'o', 'g'};
        const uint8_t pick = in_.next() % 18;
        if (pick < std::size(basics) || depth >= maxDepth)
        {
            return std::string(1, basics[pick % std::size(basics)]);
        }
        switch (pick)
        {
            case 12:
            case 13:
                return "v";
            case 14:
                return "a" + anyType(depth + 1);
            case 15:
            {
                const char key = basics[in_.next() % std::size(basics)];
                return std::string("a{") + key + anyType(depth + 1) + "}";
            }
            default:
            {
                std::string fields = "(";
                const int count = 1 + in_.next() % 3;
                for (int i = 0; i < count; ++i)
                {
                    fields += anyType(depth + 1);
                }
                return fields + ")";
            }
        }
    }

    /** Length of the complete type that starts at sig[pos]. */
    static std::size_t typeLength(std::string_view sig, std::size_t pos)
    {
        const char c = sig[pos];
        if (c == 'a')
        {
            return 1 + typeLength(sig, pos + 1);
        }
        if (c == '(' || c == '{')
        {
            const char close = c == '(' ? ')' : '}';
            std::size_t at = pos + 1;
            while (sig[at] != close)
            {
                at += typeLength(sig, at);
            }
            return at + 1 - pos;
        }
        return 1;
    }

    /** Appends one value of type; a basic value is noted in entry. */
    bool value(const std::string& type, int depth, ModelEntry* entry)
    {
        const char c = type[0];
        if (c == 'v')
        {
            const std::string inner =
                depth >= maxDepth ? std::string("u") : anyType(depth + 1);
            return readableSignature(inner.c_str()) &&
                   sd_bus_message_open_container(msg_, 'v', inner.c_str()) >=
                       0 &&
                   value(inner, depth + 1, nullptr) &&
                   sd_bus_message_close_container(msg_) >= 0;
        }
        if (c == 'a')
        {
            const std::string element = type.substr(1);
            if (sd_bus_message_open_container(msg_, 'a', element.c_str()) < 0)
            {
                return false;
            }
            const int count = in_.next() % 4;
            for (int i = 0; i < count; ++i)
            {
                if (!value(element, depth + 1, nullptr))
                {
                    return false;
                }
            }
            return sd_bus_message_close_container(msg_) >= 0;
        }
        if (c == '(' || c == '{')
        {
            const std::string contents = type.substr(1, type.size() - 2);
            if (sd_bus_message_open_container(msg_, c == '(' ? 'r' : 'e',
                                              contents.c_str()) < 0)
            {
                return false;
            }
            for (std::size_t at = 0; at < contents.size();)
            {
                const std::size_t length = typeLength(contents, at);
                if (!value(contents.substr(at, length), depth + 1, nullptr))
                {
                    return false;
                }
                at += length;
            }
            return sd_bus_message_close_container(msg_) >= 0;
        }
        return basic(c, entry);
    }

    bool basic(char type, ModelEntry* entry)
    {
        if (type == 's' || type == 'o' || type == 'g')
        {
            const std::string value =
                type == 's'   ? (entry != nullptr ? propertyText() : text())
                : type == 'o' ? objectPath()
                              : anyType(maxDepth - 1);
            if (entry != nullptr)
            {
                entry->text = value;
            }
            return sd_bus_message_append_basic(msg_, type, value.c_str()) >= 0;
        }
        const uint64_t number = in_.next64();
        // Each number type is appended from storage of its own width, and
        // the model keeps what was appended.
        switch (type)
        {
            case 'y':
                return appendNumber(static_cast<uint8_t>(number), type, entry);
            case 'n':
            case 'q':
                return appendNumber(static_cast<uint16_t>(number), type, entry);
            case 'b':
            case 'i':
            case 'u':
                // Booleans travel as 32-bit integers.
                return appendNumber(static_cast<uint32_t>(number), type, entry);
            default:
                return appendNumber(number, type, entry);
        }
    }

    template <typename N>
    bool appendNumber(N number, char type, ModelEntry* entry)
    {
        if (entry != nullptr)
        {
            entry->number = number;
        }
        return sd_bus_message_append_basic(msg_, type, &number) >= 0;
    }

    /** A property's text value: one of the known texts, when the target
     *  gave any, for most inputs; any text otherwise. Without known texts
     *  no byte is taken, so such targets read their inputs as before. */
    std::string propertyText()
    {
        if (knownTexts_.empty())
        {
            return text();
        }
        const uint8_t pick = in_.next();
        if (pick < 192)
        {
            return knownTexts_[pick % knownTexts_.size()];
        }
        return text();
    }

    Bytes& in_;
    sd_bus_message* msg_;
    std::span<const char* const> knownTexts_;
};

/** Decodes msg as a map of T and checks the invariant: a well-formed body
 *  (model given) yields exactly the expected map and interface; any body
 *  decodes if and only if it begins like a PropertiesChanged body, and
 *  otherwise fails only with SdBusError naming one of the decoding steps.
 */
template <typename T>
void checkDecoding(sd_bus_message* msg, const std::optional<Model>& model)
{
    const bool decodable = SignalBuilder::decodable(msg);
    auto got = dbus::readPropertiesChanged<T>(msg);
    if (!got)
    {
        const dbus::SdBusError& e = got.error();
        if (decodable)
        {
            violated("a well-formed body failed", e.what());
        }
        if (!isDecodingStep(e.step()) || e.errorNumber() <= 0)
        {
            violated("unknown step text", e.what());
        }
        return;
    }
    if (!decodable)
    {
        violated("decoded a body that is not sa{sv}...",
                 sd_bus_message_get_signature(msg, 1));
    }
    if (model)
    {
        if (got->interface != model->interface)
        {
            violated("interface", got->interface);
        }
        const auto expected = expectedMap<T>(*model);
        const auto same = [](const auto& a, const auto& b) {
            return a.first == b.first && sameValue(a.second, b.second);
        };
        if (!std::equal(got->properties.begin(), got->properties.end(),
                        expected.begin(), expected.end(), same))
        {
            violated("decoded map differs from what was appended",
                     std::to_string(got->properties.size()) + " vs " +
                         std::to_string(expected.size()) + " entries");
        }
    }
}

} // namespace korv::fuzz
