#include <iostream>
#include <memory>

#include "platform/log/sink.hpp"
#include "tools/hostctl/hostctl.hpp"

namespace {

// An operator reads crvn-hostctl's own lines: the platform's progress lines (a failed dial, say) stay
// out, since crvn-hostctl says what they mean; its errors stay in.
class ErrorsOnly final : public platform::log::StderrSink {
public:
    bool accepts(platform::log::Level level) const override { return level == platform::log::Level::Error; }
};

}  // namespace

int main(int argc, char** argv)
{
    platform::log::installSink(std::make_shared<ErrorsOnly>());
    return hostctl::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
