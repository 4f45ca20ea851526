#pragma once
// The one shape through which a module hands the App its commands: bodies
// that decode a call, run one of the module's operations (functions that
// answer a Result, which any other caller, such as a route of the in-game
// bridge, calls alike) and answer the call.

namespace zarvo {

class Dispatcher;

class CommandModule {
 public:
  virtual ~CommandModule() = default;
  // Adds the module's command bodies; at start-up, before the first dispatch.
  virtual void register_commands(Dispatcher& dispatcher) = 0;
};

}  // namespace zarvo
