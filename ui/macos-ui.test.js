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
    stderr: '', stderrToNull: false, activations: [], mainMenu: null, notifications: [], observers: [],
    now: 1000000, files: {}, contents: {}, home: '/Users/u',
  };
  // A child installer ends, with its status and what it printed.
  world.finish = (task, status = 0, output = '') => {
    task.running = false;
    task.status = status;
    if (task.standardOutput && task.standardOutput.path) world.contents[task.standardOutput.path] = output;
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
    get removeAllItems() {
      this.items = [];
      return undefined;
    }
  }
  // An installer child runs until the test finishes it; launchctl ends at once.
  class Task {
    constructor() {
      this.launched = false;
      this.running = true;
      this.status = 0;
    }
    get launch() {
      this.launched = true;
      world.tasks.push(this);
      return undefined;
    }
    get isRunning() {
      return this.launchPath === '/bin/launchctl' ? false : this.running;
    }
    get terminationStatus() {
      return this.launchPath === '/bin/launchctl' ? 0 : this.status;
    }
    get waitUntilExit() {
      return undefined;
    }
    // Kept as an array of this realm, for deepEqual.
    set arguments(list) {
      this.argumentList = [...list];
    }
    get arguments() {
      return this.argumentList;
    }
  }
  const nil = { isNil: () => true };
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
    NSFileHandle: { fileHandleWithNullDevice: nullDevice, fileHandleForWritingAtPath: (path) => ({ path }) },
    NSPipe: { get pipe() { return { fileHandleForReading: { readDataToEndOfFile: launchctlOutput } }; } },
    NSString: {
      alloc: { initWithDataEncoding: (data) => nsString(data) },
      stringWithContentsOfFileEncodingError: (path) => (path in world.contents ? nsString(world.contents[path]) : undefined),
    },
    NSDate: { get date() { return { timeIntervalSince1970: world.now }; } },
    NSTemporaryDirectory: () => nsString('/tmp/u/'),
    NSHomeDirectory: () => nsString(world.home),
    NSUserName: () => nsString('u'),
    NSProcessInfo: { processInfo: { processIdentifier: 42 } },
    NSFileManager: {
      defaultManager: {
        createFileAtPathContentsAttributes(path) {
          world.contents[path] = '';
          return true;
        },
        removeItemAtPathError(path) {
          delete world.contents[path];
          return true;
        },
        attributesOfItemAtPathError(path) {
          if (!(path in world.files)) return nil;
          return { isNil: () => false, fileModificationDate: { timeIntervalSince1970: world.files[path] }, fileSize: 1 };
        },
      },
    },
    NSWorkspace: {
      sharedWorkspace: {
        notificationCenter: {
          addObserverSelectorNameObject: (target, selector, name) => world.observers.push({ target, selector, name }),
        },
      },
    },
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
  const Application = {
    currentApplication: () => ({
      displayNotification: (text, options) => cocoa.world.notifications.push({ text, title: options.withTitle }),
    }),
  };
  const context = vm.createContext({ ...cocoa.globals, Application, JSON, Array, String, Error, Set });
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

const INSTALLER = '/Applications/plenko.app/Contents/MacOS/plenko-installer';
const FULL_CHECK = ['-verify', '-json', '-all-folders'];
const FILE_CHECK = [...FULL_CHECK, '-no-probe'];

// A report as -verify -json gives it.
function report(protection, { gateway = 'accepted', failures = [], folders = [], statusAtLogin = false } = {}) {
  return JSON.stringify({
    baseUrl: 'https://g.example', protection, gateway: { state: gateway, reason: '' }, statusAtLogin,
    verdicts: failures.map((text) => ({ verdict: 'FAIL', text, source: null })), folders,
  });
}

// The status app started, with what a test does to it.
function statusApp(options) {
  const result = osascript(['status', INSTALLER, 'https://g.example'], options);
  assert.equal(result.status, 0);
  const world = result.world;
  const [item] = world.statusItems;
  const [timer] = world.timers;
  const call = (selector) => timer.target.methods[selector].implementation();
  const app = {
    world, item,
    titles: () => item.menu.items.filter((i) => !i.separator).map((i) => i.title),
    menuItem: (title) => item.menu.items.find((i) => i.title === title),
    click: (title) => app.menuItem(title).target.methods[app.menuItem(title).action].implementation(),
    tick: (seconds = 1) => {
      world.now += seconds;
      call('tick:');
    },
    woke: () => world.observers.find((o) => o.name === 'NSWorkspaceDidWakeNotification').target.methods['woke:'].implementation(),
    checks: () => world.tasks.filter((task) => task.arguments[0] === '-verify'),
    // The running check ends with this report; the next tick takes it in.
    answer: (text, status = 0) => {
      const running = app.checks().filter((task) => task.running);
      assert.equal(running.length, 1, 'one check at a time');
      world.finish(running[0], status, text);
      app.tick(0);
    },
  };
  return app;
}

test('status checks at start without waiting for it, then shows each state with its own glyph and words', () => {
  const app = statusApp();
  assert.equal(app.world.ran, true);
  assert.equal(app.world.statusItems.length, 1);
  assert.equal(app.item.length, -1);
  // The app runs while the first check does: its menu shows it checking.
  assert.deepEqual(app.checks().map((task) => task.arguments), [FULL_CHECK]);
  assert.equal(app.item.button.title, 'plenko \u2026');
  const [check] = app.checks();
  assert.equal(check.launchPath, INSTALLER);
  assert.deepEqual([check.standardInput, check.standardError], [{ nullDevice: true }, { nullDevice: true }]);

  const looks = [
    [report('protected'), 'plenko \u2713', 'Protection is active', []],
    [report('not protected', { failures: ['Claude Code settings send it to https://x.example (set in /p/.claude/settings.json), not the gateway. Remove it from /p/.claude/settings.json: the installer does not change a folder\'s files.', 'two', 'three', 'four'] }),
      'plenko \u2717', 'Not protected',
      ['Claude Code settings send it to https://x.example (set in /p/.claude/settings.json), not the gateway. Remove it from /p/.claude/settings.json: the installer does not change a folder\'s files.', 'two', 'three', 'and 1 more (Check Now, or -verify)']],
    [report('gateway unreachable', { gateway: 'unreachable', failures: ['gateway unreachable: could not verify'] }),
      'plenko \u26A0', 'Gateway unreachable', ['Claude Code sends nothing elsewhere, but cannot work until the gateway answers.']],
    ['not json', 'plenko \u2717', 'Not protected', ['The check could not run (exit status 2).']],
  ];
  for (const [text, glyph, headline, lines] of looks) {
    if (app.checks().every((task) => !task.running)) app.click('Check Now');
    app.answer(text, text === 'not json' ? 2 : 0);
    assert.equal(app.item.button.title, glyph, headline);
    const titles = app.titles();
    assert.equal(titles[0], headline);
    assert.deepEqual(titles.slice(1, 1 + lines.length), lines, headline);
    assert.deepEqual(titles.slice(-6), ['Gateway: https://g.example', 'Check Now', 'Reconfigure\u2026', 'Start at Login', 'Uninstall\u2026', 'Quit']);
  }
  assert.ok(app.checks().every((task) => task.arguments.join(' ') === FULL_CHECK.join(' ')), 'asked for: the gateway too');
});

test('a notification when the state changes, never otherwise', () => {
  const app = statusApp();
  const sequence = [
    ['protected', []],  // the first state is no change
    ['protected', []],
    ['gateway unreachable', ['The plenko gateway cannot be reached. Claude Code sends nothing elsewhere, but cannot work until it answers.']],
    ['gateway unreachable', []],
    ['not protected', ['Claude Code is no longer protected: open the plenko menu to see why.']],
    ['protected', ['Claude Code is protected again.']],
  ];
  for (const [state, expected] of sequence) {
    const before = app.world.notifications.length;
    if (app.checks().every((task) => !task.running)) app.click('Check Now');
    app.answer(report(state, { gateway: state === 'gateway unreachable' ? 'unreachable' : 'accepted' }));
    assert.deepEqual(app.world.notifications.slice(before).map((n) => n.text), expected, state);
    assert.ok(app.world.notifications.every((n) => n.title === 'plenko'));
  }
});

test('checks on wake, on a file change and on a schedule; the gateway at most every 15 minutes unless asked', () => {
  const app = statusApp();
  app.world.files['/Users/u/.zshrc'] = 1;
  const sound = report('protected', { folders: [{ path: '/w/repo', present: true, result: 'pass', failures: [] }] });
  app.answer(sound);
  const count = () => app.checks().length;

  // Nothing changed: the files are looked at every 30 seconds, no check runs.
  app.tick(30);
  app.tick(30);
  assert.equal(count(), 1);

  // A startup file changes: within 30 seconds a check that asks no gateway.
  app.world.files['/Users/u/.zshrc'] = 2;
  app.tick(10);
  assert.equal(count(), 1, 'not before the next look');
  app.tick(20);
  assert.deepEqual(app.checks().at(-1).arguments, FILE_CHECK);
  app.answer(sound);

  // A known folder gains its own settings.
  app.world.files['/w/repo/.claude/settings.json'] = 5;
  app.tick(30);
  assert.deepEqual(app.checks().at(-1).arguments, FILE_CHECK);
  app.answer(sound);

  // Wake within 15 minutes of the last question to the gateway: files only.
  app.woke();
  assert.deepEqual(app.checks().at(-1).arguments, FILE_CHECK);
  // Asked for while one runs: it follows that one, once, with the gateway.
  app.click('Check Now');
  app.click('Check Now');
  assert.equal(app.checks().filter((task) => task.running).length, 1);
  const before = count();
  app.answer(sound);
  assert.equal(count(), before + 1);
  assert.deepEqual(app.checks().at(-1).arguments, FULL_CHECK);
  app.answer(sound);

  // The schedule: 15 minutes after the last question, the gateway again.
  const scheduled = count();
  app.tick(14 * 60);
  assert.equal(app.checks().slice(scheduled).filter((t) => t.arguments.join(' ') === FULL_CHECK.join(' ')).length, 0);
  app.tick(60);
  assert.deepEqual(app.checks().at(-1).arguments, FULL_CHECK);
  app.answer(sound);
  // Wake after a long sleep asks the gateway too.
  app.world.now += 3600;
  app.woke();
  assert.deepEqual(app.checks().at(-1).arguments, FULL_CHECK);
});

test('a check of the files alone keeps an unreachable gateway in view', () => {
  const app = statusApp();
  app.answer(report('gateway unreachable', { gateway: 'unreachable' }));
  app.world.files['/Users/u/.claude/settings.json'] = 9;
  app.tick(30);
  app.answer(report('protected', { gateway: 'not checked' }));
  assert.equal(app.item.button.title, 'plenko \u26A0');
  app.world.files['/Users/u/.claude/settings.json'] = 10;
  app.tick(30);
  app.answer(report('not protected', { gateway: 'not checked', failures: ['x'] }));
  assert.equal(app.item.button.title, 'plenko \u2717');
});

test('the menu names each folder whose own files open a road, with what the road does', () => {
  const app = statusApp();
  const folders = [
    { path: '/w/clean', present: true, result: 'pass', failures: [] },
    { path: '/w/repo', present: true, result: 'fail', failures: [{ verdict: 'FAIL', text: 'Claude Code sends the prompt to Amazon Bedrock, not the gateway.', source: '/w/repo/.claude/settings.json' }] },
  ];
  app.answer(report('not protected', { folders }));
  const titles = app.titles();
  const at = titles.indexOf('Folders whose own files open a road:');
  assert.ok(at > 0, titles.join('\n'));
  assert.deepEqual(titles.slice(at + 1, at + 2), ['/w/repo: Claude Code sends the prompt to Amazon Bedrock, not the gateway.']);
  assert.ok(!titles.some((t) => t.startsWith('/w/clean')));
});

test('start at login is shown and turned off and on through the installer', () => {
  const app = statusApp();
  app.answer(report('protected', { statusAtLogin: true }));
  assert.equal(app.menuItem('Start at Login').state, 1);
  app.click('Start at Login');
  app.click('Start at Login');  // one at a time
  const toggles = () => app.world.tasks.filter((task) => task.arguments[0] === '-login-item');
  assert.deepEqual(toggles().map((task) => task.arguments), [['-login-item', 'off']]);
  app.world.finish(toggles()[0], 0);
  app.tick(0);
  assert.equal(app.menuItem('Start at Login').state, 0);
  app.click('Start at Login');
  assert.deepEqual(toggles().at(-1).arguments, ['-login-item', 'on']);
  app.world.finish(toggles().at(-1), 1);  // refused: the mark stays as it was
  app.tick(0);
  assert.equal(app.menuItem('Start at Login').state, 0);
});

test('uninstall from the menu asks first, then the app ends', () => {
  const cancelled = statusApp({ modalAnswer: 1001 });
  cancelled.click('Uninstall\u2026');
  assert.deepEqual(cancelled.world.alerts.at(-1).buttons, ['Uninstall', 'Cancel']);
  assert.equal(cancelled.world.tasks.filter((t) => t.arguments[0] === '-uninstall').length, 0);

  for (const [status, ends] of [[0, true], [1, false]]) {
    const app = statusApp();
    app.answer(report('protected'));
    app.click('Uninstall\u2026');
    assert.equal(app.world.alerts.at(-1).messageText, 'Uninstall plenko protection?');
    const [uninstall] = app.world.tasks.filter((t) => t.arguments[0] === '-uninstall');
    assert.deepEqual([uninstall.launchPath, ...uninstall.arguments], [INSTALLER, '-uninstall']);
    app.tick(0);
    assert.equal(app.world.terminated, false, 'not before the uninstall has ended');
    app.world.finish(uninstall, status);
    app.tick(0);
    assert.equal(app.world.terminated, ends);
  }
});

test('reconfigure runs one install at a time and checks again once it has succeeded', () => {
  const app = statusApp({ launchctlOutput: 'https://new.example\n' });
  app.answer(report('protected'));
  app.click('Reconfigure\u2026');
  app.click('Reconfigure\u2026');
  const installs = () => app.world.tasks.filter((t) => t.arguments[0] === '-configure');
  assert.deepEqual(installs().map((t) => t.arguments), [['-configure', '-exit-after-install', '-gateway', 'https://g.example']]);
  assert.deepEqual(installs()[0].standardOutput, { nullDevice: true });
  const checks = app.checks().length;
  app.world.finish(installs()[0], 1);
  app.tick(0);
  assert.equal(app.checks().length, checks, 'a failed reconfigure changes nothing');
  app.click('Reconfigure\u2026');
  app.world.finish(installs().at(-1), 0);
  app.tick(0);
  assert.ok(app.titles().includes('Gateway: https://new.example'));
  assert.deepEqual(app.checks().at(-1).arguments, FULL_CHECK);

  app.click('Quit');
  assert.equal(app.world.terminated, true);
});

test('a bad command line is a non-zero exit', () => {
  for (const argv of [[], ['nope'], ['setup'], ['alert', 't', 'm'], ['status', '/x'], ['success', 'a', 'b', 'c']]) {
    assert.equal(osascript(argv).status, 1, JSON.stringify(argv));
  }
});
