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
// in JXA; every object records what was done to it.
function makeCocoa({ modalAnswer = 1000, onModal = () => {} } = {}) {
  const world = { alerts: [], tasks: [], statusItems: [], ran: false, terminated: false, registered: {} };
  const nsString = (s) => ({ js: s });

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
      this.window = {};
      world.alerts.push(this);
    }
    get init() {
      return this;
    }
    addButtonWithTitle(title) {
      this.buttons.push(title);
    }
    get runModal() {
      onModal(this);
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
  const separator = { separator: true };
  const app = {
    setActivationPolicy() {},
    activateIgnoringOtherApps() {},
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
    NSAlertFirstButtonReturn: 1000,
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
        statusItemWithLength() {
          const item = { button: {} };
          world.statusItems.push(item);
          return item;
        },
      },
    },
    NSVariableStatusItemLength: -1,
    NSMenu: { alloc: { initWithTitle: (title) => new Menu(title) } },
    NSMenuItem: {
      separatorItem: separator,
      alloc: { initWithTitleActionKeyEquivalent: (title, action) => ({ title, action, enabled: true }) },
    },
    NSTask: {
      launchedTaskWithLaunchPathArguments: (launchPath, args) => world.tasks.push([launchPath, ...args]),
    },
  });
  const ObjC = {
    import() {},
    registerSubclass(definition) {
      world.registered[definition.name] = definition;
      $[definition.name] = { alloc: { get init() { return { methods: definition.methods }; } } };
    },
  };
  return { world, globals: { $, ObjC } };
}

// Loads the script as osascript would and runs it: status 0 and the printed
// result, or status 1 and the error.
function osascript(argv, options) {
  const cocoa = makeCocoa(options);
  const context = vm.createContext({ ...cocoa.globals, JSON, Array, String, Error });
  vm.runInContext(source, context);
  try {
    return { status: 0, stdout: context.run(argv), world: cocoa.world };
  } catch (error) {
    return { status: 1, stderr: String(error.message), world: cocoa.world };
  }
}

function fields(alert) {
  return alert.accessoryView.subviews.filter((view) => view instanceof Object && 'secure' in view && !view.label);
}

test('setup prefills the origin, hides the key and prints the answer', () => {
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
  assert.deepEqual(JSON.parse(result.stdout), {
    gateway: 'https://typed.example',
    apiKey: 'plk_tnt_typed',
    canceled: false,
  });
  assert.deepEqual(result.world.alerts[0].buttons, ['Continue', 'Cancel']);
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

  const passed = osascript(['verify', 'https://g.example', 'configured', 'true']);
  assert.equal(passed.world.alerts[0].messageText, 'Protection is active');
  const failed = osascript(['verify', '', 'missing', 'false']);
  assert.equal(failed.world.alerts[0].messageText, 'Setup needs attention');
  assert.equal(failed.world.alerts[0].alertStyle, 2);
  assert.match(failed.world.alerts[0].informativeText, /^Gateway: \(not set\)\nTenant key: missing/);
  assert.equal(osascript(['verify', 'x', 'configured', 'yes']).status, 1);
});

test('status runs a menu bar app whose items start the installer', () => {
  const result = osascript(['status', '/Applications/plenko.app/Contents/MacOS/plenko-installer', 'https://g.example']);
  assert.equal(result.status, 0);
  assert.equal(result.world.ran, true);
  const [item] = result.world.statusItems;
  const titles = item.menu.items.filter((i) => !i.separator).map((i) => i.title);
  assert.deepEqual(titles, ['Protection is active', 'Gateway: https://g.example', 'Verify now', 'Reconfigure\u2026', 'Quit']);

  const actions = Object.fromEntries(item.menu.items.filter((i) => i.action).map((i) => [i.title, i.target.methods[i.action]]));
  actions['Verify now'].implementation();
  actions['Reconfigure\u2026'].implementation();
  assert.deepEqual(result.world.tasks, [
    ['/Applications/plenko.app/Contents/MacOS/plenko-installer', '-verify'],
    ['/Applications/plenko.app/Contents/MacOS/plenko-installer', '-configure'],
  ]);
  actions.Quit.implementation();
  assert.equal(result.world.terminated, true);
});

test('a bad command line is a non-zero exit', () => {
  for (const argv of [[], ['nope'], ['setup'], ['alert', 't', 'm'], ['status', '/x'], ['success', 'a', 'b']]) {
    assert.equal(osascript(argv).status, 1, JSON.stringify(argv));
  }
});
