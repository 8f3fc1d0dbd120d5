// The plenko installer's windows on macOS, run by osascript as JavaScript
// for Automation:
//
//   osascript -l JavaScript macos-ui.js MODE ARGS...
//
//   setup   DEFAULT_ORIGIN              one window asking for the gateway and the
//                                       tenant key; prints {"gateway","apiKey","canceled"}
//   alert   TITLE MESSAGE error|information
//   success ORIGIN [NOTES]              the install succeeded; NOTES, when given,
//                                       are what the user should know (one per line)
//   verify  ORIGIN KEY_STATE true|false [NOTES]  the outcome of a verification, and what else failed
//   status  INSTALLER_PATH ORIGIN       the menu bar app; ends when the user quits
//
// A run that completes exits with status 0; a bad command line or a failure
// throws, which makes osascript exit with a non-zero status and the
// installer fall back to its own dialogs.

ObjC.import('Cocoa');

// AppKit values that current SDK headers declare as static constants, which
// the bridge may not offer: written out, so that a missing one can never
// turn a confirmed setup into a cancel.
const ALERT_FIRST_BUTTON_RETURN = 1000;
const VARIABLE_STATUS_ITEM_LENGTH = -1;
const O_WRONLY = 1;
const STDERR = 2;

// The installer reads standard output and standard error together and
// takes them for the answer, which must be the JSON alone; AppKit logs to
// standard error (input method messages when a text field becomes active,
// from macOS 14 on). So standard error goes to /dev/null from the start,
// and the answer leaves as the run handler's return value.
function silenceStandardError() {
  ObjC.bindFunction('open', ['int', ['char *', 'int']]);
  ObjC.bindFunction('dup2', ['int', ['int', 'int']]);
  const nullDevice = $.open('/dev/null', O_WRONLY);
  if (nullDevice >= 0) $.dup2(nullDevice, STDERR);
}

const MODES = {
  setup: { arity: 1, run: setup },
  alert: { arity: 3, run: alert },
  success: { arity: [1, 2], run: success },
  verify: { arity: [3, 4], run: verify },
  status: { arity: 2, run: status },
};

function run(argv) {
  silenceStandardError();
  const words = Array.from(argv || []);
  const mode = MODES[words[0]];
  if (!mode) throw new Error('unknown mode: ' + String(words[0]));
  const args = words.slice(1);
  const arities = [].concat(mode.arity);
  if (!arities.includes(args.length)) {
    throw new Error(words[0] + ' takes ' + arities.join(' or ') + ' arguments, got ' + args.length);
  }
  const output = mode.run.apply(null, args);
  return output === undefined ? '' : output;
}

// Brings the app's windows to the front with keyboard focus, so that a key
// is never typed into the window behind. activateIgnoringOtherApps: does
// nothing from macOS 14 on, where activate takes its place.
function frontmost() {
  const app = $.NSApplication.sharedApplication;
  app.setActivationPolicy($.NSApplicationActivationPolicyAccessory);
  if (app.respondsToSelector('activate')) {
    app.activate;
  } else {
    app.activateIgnoringOtherApps(true);
  }
  return app;
}

// osascript has no main menu, so without one Cmd-V (a key is pasted, not
// typed), Cmd-C, Cmd-X, Cmd-A and Cmd-Z do nothing. The items have no
// target: they go to whichever field has the focus.
const EDIT_ACTIONS = [
  ['Undo', 'undo:', 'z'],
  ['Cut', 'cut:', 'x'],
  ['Copy', 'copy:', 'c'],
  ['Paste', 'paste:', 'v'],
  ['Select All', 'selectAll:', 'a'],
];

function installEditMenu(app) {
  const mainMenu = $.NSMenu.alloc.initWithTitle('');
  const editItem = $.NSMenuItem.alloc.initWithTitleActionKeyEquivalent('Edit', null, '');
  const edit = $.NSMenu.alloc.initWithTitle('Edit');
  for (const [title, action, key] of EDIT_ACTIONS) {
    edit.addItem($.NSMenuItem.alloc.initWithTitleActionKeyEquivalent(title, action, key));
  }
  editItem.submenu = edit;
  mainMenu.addItem(editItem);
  app.mainMenu = mainMenu;
}

function labelAt(text, y) {
  const label = $.NSTextField.labelWithString(text);
  label.frame = $.NSMakeRect(0, y, 320, 18);
  return label;
}

function fieldAt(kind, y, value) {
  const field = kind.alloc.initWithFrame($.NSMakeRect(0, y, 320, 24));
  field.stringValue = value;
  return field;
}

function setup(defaultOrigin) {
  installEditMenu(frontmost());
  const window = $.NSAlert.alloc.init;
  window.messageText = 'Protect Claude Code with plenko';
  window.informativeText =
    'Enter your plenko gateway and tenant key. The key is checked with the gateway before anything is saved.';
  window.addButtonWithTitle('Continue');
  window.addButtonWithTitle('Cancel');

  const form = $.NSView.alloc.initWithFrame($.NSMakeRect(0, 0, 320, 100));
  const gateway = fieldAt($.NSTextField, 54, defaultOrigin);
  const apiKey = fieldAt($.NSSecureTextField, 0, '');
  form.addSubview(labelAt('Gateway URL', 80));
  form.addSubview(gateway);
  form.addSubview(labelAt('Tenant key', 26));
  form.addSubview(apiKey);
  window.accessoryView = form;
  // Tab goes from one field to the other and back.
  gateway.nextKeyView = apiKey;
  apiKey.nextKeyView = gateway;
  window.window.initialFirstResponder = apiKey;
  window.layout;
  window.window.orderFrontRegardless;

  if (window.runModal !== ALERT_FIRST_BUTTON_RETURN) {
    return JSON.stringify({ gateway: '', apiKey: '', canceled: true });
  }
  return JSON.stringify({ gateway: gateway.stringValue.js, apiKey: apiKey.stringValue.js, canceled: false });
}

function showNotice(title, message, isError) {
  frontmost();
  const notice = $.NSAlert.alloc.init;
  notice.alertStyle = isError ? $.NSAlertStyleCritical : $.NSAlertStyleInformational;
  notice.messageText = title;
  notice.informativeText = message;
  notice.addButtonWithTitle('OK');
  notice.runModal;
}

function alert(title, message, kind) {
  if (kind !== 'error' && kind !== 'information') throw new Error('alert kind must be error or information');
  showNotice(title, message, kind === 'error');
}

function success(origin, notes) {
  showNotice(
    'Claude Code is protected',
    'Gateway: ' + origin + '\nTenant key: configured\n\nFully quit Claude Code, reopen it, then send a test prompt.' +
      (notes ? '\n\n' + notes : ''),
    false,
  );
}

function verify(origin, keyState, ok, notes) {
  if (ok !== 'true' && ok !== 'false') throw new Error('verify takes true or false');
  if (ok === 'true') {
    showNotice('Protection is active', 'Gateway: ' + origin + '\nTenant key: ' + keyState, false);
    return;
  }
  showNotice(
    'Setup needs attention',
    'Gateway: ' + (origin || '(not set)') + '\nTenant key: ' + keyState +
      '\n\nRun the installer again to repair these settings.' +
      (notes ? '\n\n' + notes : ''),
    true,
  );
}

// The status app. Its item, menu and the menu's target live as long as the
// app: a released status item disappears, and a menu item holds its target
// only weakly.
const statusApp = { installer: '', origin: '', item: null, menu: null, target: null, gatewayItem: null, child: null };

// The installer again, with nothing of ours for its streams: a child that
// held osascript's output open would keep the first installer waiting.
function startInstaller(args) {
  const task = $.NSTask.alloc.init;
  task.launchPath = statusApp.installer;
  task.arguments = $(args);
  task.standardInput = $.NSFileHandle.fileHandleWithNullDevice;
  task.standardOutput = $.NSFileHandle.fileHandleWithNullDevice;
  task.standardError = $.NSFileHandle.fileHandleWithNullDevice;
  task.launch;
  return task;
}

// The gateway in the user's launchd session, where an install puts it.
function sessionGateway() {
  const task = $.NSTask.alloc.init;
  const pipe = $.NSPipe.pipe;
  task.launchPath = '/bin/launchctl';
  task.arguments = $(['getenv', 'ANTHROPIC_BASE_URL']);
  task.standardInput = $.NSFileHandle.fileHandleWithNullDevice;
  task.standardOutput = pipe;
  task.standardError = $.NSFileHandle.fileHandleWithNullDevice;
  task.launch;
  const data = pipe.fileHandleForReading.readDataToEndOfFile;
  task.waitUntilExit;
  return $.NSString.alloc.initWithDataEncoding(data, $.NSUTF8StringEncoding).js.trim();
}

function showGateway(origin) {
  statusApp.origin = origin;
  statusApp.gatewayItem.title = 'Gateway: ' + origin;
}

// Reconfigure opens the setup window with the gateway in use and installs
// without a status app of its own: this one stays the only status item and
// shows the new gateway once that install has succeeded.
function reconfigure() {
  if (statusApp.child && statusApp.child.isRunning) return;
  statusApp.child = startInstaller(['-configure', '-exit-after-install', '-gateway', statusApp.origin]);
}

function checkReconfigure() {
  const child = statusApp.child;
  if (!child || child.isRunning) return;
  statusApp.child = null;
  if (child.terminationStatus !== 0) return;
  const origin = sessionGateway();
  if (origin) showGateway(origin);
}

function menuTarget() {
  if (!$.PlenkoStatusTarget) {
    ObjC.registerSubclass({
      name: 'PlenkoStatusTarget',
      methods: {
        'verifyNow:': { types: ['void', ['id']], implementation: () => startInstaller(['-verify']) },
        'reconfigure:': { types: ['void', ['id']], implementation: () => reconfigure() },
        'checkReconfigure:': { types: ['void', ['id']], implementation: () => checkReconfigure() },
        'quit:': { types: ['void', ['id']], implementation: () => $.NSApplication.sharedApplication.terminate(null) },
      },
    });
  }
  return $.PlenkoStatusTarget.alloc.init;
}

function addItem(menu, title, action, target) {
  const item = $.NSMenuItem.alloc.initWithTitleActionKeyEquivalent(title, action, '');
  if (target) {
    item.target = target;
  } else {
    item.enabled = false;
  }
  menu.addItem(item);
  return item;
}

function status(installer, origin) {
  statusApp.installer = installer;
  const app = $.NSApplication.sharedApplication;
  app.setActivationPolicy($.NSApplicationActivationPolicyAccessory);

  statusApp.item = $.NSStatusBar.systemStatusBar.statusItemWithLength(VARIABLE_STATUS_ITEM_LENGTH);
  statusApp.item.button.title = 'plenko \u2713';
  statusApp.item.button.toolTip = 'Claude Code protection is active';

  statusApp.target = menuTarget();
  statusApp.menu = $.NSMenu.alloc.initWithTitle('plenko');
  const menu = statusApp.menu;
  menu.autoenablesItems = false;
  addItem(menu, 'Protection is active', null, null);
  statusApp.gatewayItem = addItem(menu, 'Gateway: ' + origin, null, null);
  statusApp.origin = origin;
  menu.addItem($.NSMenuItem.separatorItem);
  addItem(menu, 'Verify now', 'verifyNow:', statusApp.target);
  addItem(menu, 'Reconfigure\u2026', 'reconfigure:', statusApp.target);
  menu.addItem($.NSMenuItem.separatorItem);
  addItem(menu, 'Quit', 'quit:', statusApp.target);
  statusApp.item.menu = menu;

  // Looks once a second whether a reconfigure has ended.
  $.NSTimer.scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(1, statusApp.target, 'checkReconfigure:', null, true);

  app.run;  // until Quit ends the process
}
