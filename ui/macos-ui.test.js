// Contract test of macos-ui.js under node: a small fake of the JXA globals
// it uses (ObjC, $ and the Cocoa classes), and osascript's rule that a
// thrown error is a non-zero exit status.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const source = fs.readFileSync(path.join(__dirname, 'macos-ui.js'), 'utf8');

// Cocoa as far as the script uses it. Zero-argument methods are getters, as
// in JXA; every object records what was done to it. AppKit's static
// constants (NSAlertFirstButtonReturn, NSVariableStatusItemLength) are left
// out on purpose: the bridge may not offer them.
function makeCocoa({ modalAnswer = 1000, onModal = () => {}, hasActivate = true, launchctlOutput = '' } = {}) {
  const world = {
    alerts: [], tasks: [], statusItems: [], timers: [], ran: false, terminated: false, registered: {},
    stderr: '', stderrToNull: false, activations: [], mainMenu: null, childRunning: false, childStatus: 0,
  };
  // What the process writes to its standard error, unless it went to /dev/null.
  world.writeStderr = (text) => {
    if (!world.stderrToNull) world.stderr += text;
  };
  const nsString = (s) => ({ js: s });
  const nullDevice = { nullDevice: true };

  class View {
    constructor(frame) {
      this.frame = frame;
      this.subviews = [];
    }
    addSubview(view) {
      this.subviews.push(view);
    }
  }
  class TextField extends View {
    constructor(frame) {
      super(frame);
      this.value = '';
      this.secure = false;
    }
    set stringValue(value) {
      this.value = value;
    }
    get stringValue() {
      return nsString(this.value);
    }
  }
  class SecureTextField extends TextField {
    constructor(frame) {
      super(frame);
      this.secure = true;
    }
  }
  class Alert {
    constructor() {
      this.buttons = [];
      this.window = { frontmost: false, get orderFrontRegardless() { this.frontmost = true; return undefined; } };
      world.alerts.push(this);
    }
    get init() {
      return this;
    }
    get layout() {
      this.laidOut = true;
      return undefined;
    }
    addButtonWithTitle(title) {
      this.buttons.push(title);
    }
    get runModal() {
      // The key field becomes active, and AppKit logs about it.
      if (this.window.initialFirstResponder) world.writeStderr('IMKClient subclass: ... focus changed\n');
      onModal(this, world);
      return modalAnswer;
    }
  }
  const allocator = (make) => ({ alloc: { get init() { return make(); }, initWithFrame: make } });
  class Menu {
    constructor(title) {
      this.title = title;
      this.items = [];
    }
    addItem(item) {
      this.items.push(item);
    }
  }
  class Task {
    constructor() {
      this.launched = false;
    }
    get launch() {
      this.launched = true;
      world.tasks.push(this);
      return undefined;
    }
    get isRunning() {
      return this.launchPath === '/bin/launchctl' ? false : world.childRunning;
    }
    get terminationStatus() {
      return this.launchPath === '/bin/launchctl' ? 0 : world.childStatus;
    }
    get waitUntilExit() {
      return undefined;
    }
  }
  const separator = { separator: true };
  const app = {
    setActivationPolicy() {},
    respondsToSelector: (selector) => selector === 'activate' && hasActivate,
    get activate() {
      world.activations.push('activate');
      return undefined;
    },
    activateIgnoringOtherApps() {
      world.activations.push('activateIgnoringOtherApps');
    },
    set mainMenu(menu) {
      world.mainMenu = menu;
    },
    get run() {
      world.ran = true;
      return undefined;
    },
    terminate() {
      world.terminated = true;
    },
  };

  const $ = (value) => value;
  Object.assign($, {
    NSApplication: { sharedApplication: app },
    NSApplicationActivationPolicyAccessory: 1,
    NSAlert: { alloc: { get init() { return new Alert(); } } },
    NSAlertStyleInformational: 1,
    NSAlertStyleCritical: 2,
    NSMakeRect: (x, y, w, h) => ({ x, y, w, h }),
    NSView: allocator((frame) => new View(frame)),
    NSTextField: Object.assign(allocator((frame) => new TextField(frame)), {
      labelWithString: (text) => Object.assign(new TextField(), { value: text, label: true }),
    }),
    NSSecureTextField: allocator((frame) => new SecureTextField(frame)),
    NSStatusBar: {
      systemStatusBar: {
        statusItemWithLength(length) {
          const item = { button: {}, length };
          world.statusItems.push(item);
          return item;
        },
      },
    },
    NSMenu: { alloc: { initWithTitle: (title) => new Menu(title) } },
    NSMenuItem: {
      separatorItem: separator,
      alloc: { initWithTitleActionKeyEquivalent: (title, action, key) => ({ title, action, key, enabled: true }) },
    },
    NSTask: { alloc: { get init() { return new Task(); } } },
    NSFileHandle: { fileHandleWithNullDevice: nullDevice },
    NSPipe: { get pipe() { return { fileHandleForReading: { readDataToEndOfFile: launchctlOutput } }; } },
    NSString: { alloc: { initWithDataEncoding: (data) => nsString(data) } },
    NSUTF8StringEncoding: 4,
    NSTimer: {
      scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats: (interval, target, selector) =>
        world.timers.push({ interval, target, selector }),
    },
  });
  const ObjC = {
    import() {},
    bindFunction(name) {
      if (name === 'open') $.open = (path) => (path === '/dev/null' ? 7 : -1);
      if (name === 'dup2') {
        $.dup2 = (from, to) => {
          if (from === 7 && to === 2) world.stderrToNull = true;
          return to;
        };
      }
    },
    registerSubclass(definition) {
      world.registered[definition.name] = definition;
      $[definition.name] = { alloc: { get init() { return { methods: definition.methods }; } } };
    },
  };
  return { world, globals: { $, ObjC }, nullDevice };
}

// Loads the script as osascript would and runs it: status 0 and what the
// installer reads back (the run handler's result on standard output, and
// standard error, together), or status 1 and the error.
function osascript(argv, options) {
  const cocoa = makeCocoa(options);
  const context = vm.createContext({ ...cocoa.globals, JSON, Array, String, Error });
  vm.runInContext(source, context);
  try {
    const result = context.run(argv);
    return { status: 0, stdout: result, read: result + cocoa.world.stderr, world: cocoa.world, nullDevice: cocoa.nullDevice };
  } catch (error) {
    return { status: 1, stderr: String(error.message), world: cocoa.world };
  }
}

function fields(alert) {
  return alert.accessoryView.subviews.filter((view) => view instanceof Object && 'secure' in view && !view.label);
}

test('setup prefills the origin, hides the key and answers with the JSON alone', () => {
  const result = osascript(['setup', 'https://gateway.example'], {
    onModal(alert) {
      const [gateway, apiKey] = fields(alert);
      assert.equal(gateway.value, 'https://gateway.example');
      assert.equal(gateway.secure, false);
      assert.equal(apiKey.secure, true);
      gateway.value = 'https://typed.example';
      apiKey.value = 'plk_tnt_typed';
    },
  });
  assert.equal(result.status, 0);
  // AppKit's log line went to /dev/null: what the installer reads is the JSON.
  assert.equal(result.read, '{"gateway":"https://typed.example","apiKey":"plk_tnt_typed","canceled":false}');
  assert.deepEqual(result.world.alerts[0].buttons, ['Continue', 'Cancel']);
});

test('setup window: edit menu, tab order and focus before it shows', () => {
  for (const hasActivate of [true, false]) {
    let seen;
    const result = osascript(['setup', 'https://g.example'], {
      hasActivate,
      onModal(alert, world) {
        const [gateway, apiKey] = fields(alert);
        seen = {
          menu: world.mainMenu !== null,
          tab: gateway.nextKeyView === apiKey && apiKey.nextKeyView === gateway,
          first: alert.window.initialFirstResponder === apiKey,
          front: alert.window.frontmost,
          activated: world.activations.length === 1,
        };
      },
    });
    assert.equal(result.status, 0);
    assert.deepEqual(seen, { menu: true, tab: true, first: true, front: true, activated: true });
    assert.deepEqual(result.world.activations, [hasActivate ? 'activate' : 'activateIgnoringOtherApps']);
    const [edit] = result.world.mainMenu.items;
    assert.deepEqual(
      edit.submenu.items.map((item) => `${item.action} ${item.key} ${item.target}`),
      ['undo: z undefined', 'cut: x undefined', 'copy: c undefined', 'paste: v undefined', 'selectAll: a undefined'],
    );
  }
});

test('setup cancel prints canceled', () => {
  const result = osascript(['setup', ''], { modalAnswer: 1001 });
  assert.equal(result.status, 0);
  assert.deepEqual(JSON.parse(result.stdout), { gateway: '', apiKey: '', canceled: true });
});

test('alert shows the title, the message and the icon for its kind', () => {
  for (const [kind, style] of [['error', 2], ['information', 1]]) {
    const result = osascript(['alert', 'plenko Claude Code Gateway', 'error: x', kind]);
    assert.equal(result.status, 0);
    const [notice] = result.world.alerts;
    assert.equal(notice.messageText, 'plenko Claude Code Gateway');
    assert.equal(notice.informativeText, 'error: x');
    assert.equal(notice.alertStyle, style);
  }
  assert.equal(osascript(['alert', 't', 'm', 'warning']).status, 1);
});

test('success and verify notices', () => {
  const ok = osascript(['success', 'https://g.example']);
  assert.equal(ok.status, 0);
  assert.match(ok.world.alerts[0].informativeText, /^Gateway: https:\/\/g\.example\nTenant key: configured/);
  const noted = osascript(['success', 'https://g.example', 'warning: one\nwarning: two']);
  assert.equal(noted.status, 0);
  assert.match(noted.world.alerts[0].informativeText, /test prompt\.\n\nwarning: one\nwarning: two$/);

  const passed = osascript(['verify', 'https://g.example', 'configured', 'true']);
  assert.equal(passed.world.alerts[0].messageText, 'Protection is active');
  const failed = osascript(['verify', '', 'missing', 'false']);
  assert.equal(failed.world.alerts[0].messageText, 'Setup needs attention');
  assert.equal(failed.world.alerts[0].alertStyle, 2);
  assert.match(failed.world.alerts[0].informativeText, /^Gateway: \(not set\)\nTenant key: missing/);
  const named = osascript(['verify', 'https://g.example', 'configured', 'false', 'FAIL: Claude Code settings send it to x']);
  assert.equal(named.world.alerts[0].messageText, 'Setup needs attention');
  assert.match(named.world.alerts[0].informativeText, /settings\.\n\nFAIL: Claude Code settings send it to x$/);
  assert.equal(osascript(['verify', 'x', 'configured', 'yes']).status, 1);
});

test('status runs one menu bar app whose items start the installer with nothing of its streams', () => {
  const installer = '/Applications/plenko.app/Contents/MacOS/plenko-installer';
  const result = osascript(['status', installer, 'https://g.example'], { launchctlOutput: 'https://new.example\n' });
  assert.equal(result.status, 0);
  assert.equal(result.world.ran, true);
  assert.equal(result.world.statusItems.length, 1);
  const [item] = result.world.statusItems;
  assert.equal(item.length, -1);
  const titles = () => item.menu.items.filter((i) => !i.separator).map((i) => i.title);
  assert.deepEqual(titles(), ['Protection is active', 'Gateway: https://g.example', 'Verify now', 'Reconfigure\u2026', 'Quit']);

  const actions = Object.fromEntries(item.menu.items.filter((i) => i.action).map((i) => [i.title, i.target.methods[i.action]]));
  const [timer] = result.world.timers;
  const check = () => timer.target.methods[timer.selector].implementation();
  actions['Verify now'].implementation();
  result.world.childRunning = true;
  actions['Reconfigure\u2026'].implementation();
  actions['Reconfigure\u2026'].implementation();  // one at a time
  const started = result.world.tasks.map((task) => [task.launchPath, ...task.arguments]);
  assert.deepEqual(started, [
    [installer, '-verify'],
    [installer, '-configure', '-exit-after-install', '-gateway', 'https://g.example'],
  ]);
  for (const task of result.world.tasks) {
    assert.deepEqual([task.standardInput, task.standardOutput, task.standardError], Array(3).fill(result.nullDevice));
  }

  // While the reconfigure runs nothing changes; once it has succeeded the
  // menu shows the gateway the install put in the launchd session.
  check();
  assert.equal(titles()[1], 'Gateway: https://g.example');
  result.world.childRunning = false;
  check();
  assert.equal(titles()[1], 'Gateway: https://new.example');
  assert.equal(result.world.statusItems.length, 1);
  const getenv = result.world.tasks.at(-1);
  assert.deepEqual([getenv.launchPath, ...getenv.arguments], ['/bin/launchctl', 'getenv', 'ANTHROPIC_BASE_URL']);

  // The next reconfigure opens with the gateway in use; a failed one changes nothing.
  result.world.childRunning = true;
  actions['Reconfigure\u2026'].implementation();
  assert.equal(result.world.tasks.at(-1).arguments.at(-1), "https://new.example");
  result.world.childRunning = false;
  result.world.childStatus = 1;
  const before = result.world.tasks.length;
  check();
  assert.equal(result.world.tasks.length, before, 'no launchctl after a failed reconfigure');

  actions.Quit.implementation();
  assert.equal(result.world.terminated, true);
});

test('a bad command line is a non-zero exit', () => {
  for (const argv of [[], ['nope'], ['setup'], ['alert', 't', 'm'], ['status', '/x'], ['success', 'a', 'b', 'c']]) {
    assert.equal(osascript(argv).status, 1, JSON.stringify(argv));
  }
});
