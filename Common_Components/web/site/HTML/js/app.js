// The pages of the ZR-5 controller: one page application that holds the
// session key in memory only, so a reload of the page ends the session.
import { Link } from './link.js';
import { Languages, setLanguage, t } from './texts.js';
import { el, message } from './ui.js';
import { Pages } from './pages.js';

const app = {
  link: new Link(),
  components: null,   // the controller's component list
  events: [],         // newest first
  eventListeners: new Set(),
  popupListeners: new Set(),
  pollTimer: null,
  eventsMode: 0,
  controllerTime: '',
  dateFormat: '0',
  archives: { count: 0, overflow: false },
  page: null,
  renders: 0,
};

const main = () => document.getElementById('main');

function toast(text) {
  const box = document.getElementById('toast');
  const item = el('div', { class: 'toast' }, text);
  box.append(item);
  setTimeout(() => item.remove(), 6000);
}
app.toast = toast;

async function loadSiteLanguage() {
  try {
    const r = await fetch('WebPagesLanguage.json', { cache: 'no-store' });
    const json = await r.json();
    setLanguage(Languages.indexOf(json.CurrentWebInterfaceLanguage));
  } catch (e) {
    setLanguage(0);
  }
}
app.loadSiteLanguage = loadSiteLanguage;

async function loadComponents() {
  const list = await app.link.request({ FunctionCall: 'GetComponentList' });
  if (list && list.Relay) app.components = list;
  return app.components;
}
app.loadComponents = loadComponents;

// The name the component list gives a component (0-based number).
app.componentName = (kind, number) => {
  const c = app.components && app.components[kind];
  if (!c || !c.List) return String(Number(number) + 1);
  return c.List[Number(number) + (c.FixedItems || 0)] ?? String(Number(number) + 1);
};

function renderHeader() {
  document.title = t('title');
  const header = document.getElementById('top');
  header.replaceChildren(
    el('a', { href: '#status', class: 'brand' }, el('img', { src: 'Images/logo.svg', alt: '', width: 32, height: 32 }),
      el('span', null, t('title'))),
  );
  const nav = document.getElementById('nav');
  nav.replaceChildren();
  if (!app.link.sessionKey) {
    nav.hidden = true;
    return;
  }
  const installer = app.link.level === 'Installer';
  const toggle = el('button', { class: 'menu', 'aria-controls': 'nav', 'aria-expanded': 'false', type: 'button',
    onclick: () => {
      const open = nav.classList.toggle('open');
      toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
    } }, t('menu'));
  const info = el('span', { class: 'session' },
    el('span', null, app.link.level === 'Installer' ? t('installer') : t('operator')),
    el('span', { id: 'session-left', title: t('sessionLeft') }, ''));
  const out = el('button', { type: 'button', id: 'logout', onclick: logout }, t('logout'));
  header.append(info, toggle, out);
  nav.hidden = false;
  const list = el('ul');
  for (const page of Pages) {
    if (page.installer && !installer) continue;
    list.append(el('li', null, el('a', { href: '#' + page.id, id: 'nav-' + page.id,
      onclick: () => nav.classList.remove('open') }, t(page.title))));
  }
  nav.append(list);
  markNav();
}
app.renderHeader = renderHeader;

function markNav() {
  const id = (location.hash || '#status').slice(1);
  for (const a of document.querySelectorAll('#nav a')) {
    if (a.getAttribute('href') === '#' + id) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
}

function showLogin(note, kind) {
  stopPolling();
  app.link.forget();
  renderHeader();
  const status = el('p', { class: 'message', id: 'login-message', role: 'alert' });
  const user = el('input', { id: 'login-user', name: 'username', autocomplete: 'username', required: true });
  const pass = el('input', { id: 'login-password', name: 'password', type: 'password', autocomplete: 'current-password',
    required: true });
  const button = el('button', { type: 'submit', id: 'login-button' }, t('loginButton'));
  const form = el('form', { class: 'card login', id: 'login-form' },
    el('h1', null, t('loginTitle')),
    el('div', { class: 'row' }, el('label', { for: 'login-user' }, t('userName')), user),
    el('div', { class: 'row' }, el('label', { for: 'login-password' }, t('password')), pass),
    button, status);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    button.disabled = true;
    message(status, t('loading'));
    try {
      const answer = await app.link.login(user.value.trim(), pass.value);
      pass.value = '';
      if (answer.Access === 'Granted' && app.link.sessionKey) {
        await enterSession();
        return;
      }
      if (answer.Access === 'Buzy') message(status, t('loginBuzy') + (answer.RemainingTime || '').trim(), 'error');
      else if (answer.Access === 'Denied') message(status, t('loginDenied'), 'error');
      else if (answer.Reason === 'identity') message(status, t('loginNoKey'), 'error');
      else message(status, t('loginNotWeb'), 'error');
    } catch (err) {
      message(status, t('noController'), 'error');
    }
    button.disabled = false;
  });
  main().replaceChildren(form);
  if (note) message(status, note, kind || 'error');
  user.focus();
}
app.showLogin = showLogin;

async function enterSession() {
  app.events = [];
  app.eventsMode = 0;
  await loadComponents();
  renderHeader();
  startPolling();
  if (!location.hash || location.hash === '#login') location.hash = '#status';
  else route();
}

async function logout() {
  stopPolling();
  try {
    await app.link.logout();
  } catch (e) { /* the session ends on the controller by itself */ }
  location.hash = '';
  showLogin(null);
}

function sessionLost() {
  showLogin(t('sessionEnded'));
}
app.sessionLost = sessionLost;

// Events and popups come with one poll shared by every page: the
// controller keeps one reading position for all browsers.
function startPolling() {
  stopPolling();
  const poll = async () => {
    app.pollTimer = null;
    if (!app.link.sessionKey) return;
    let again = 700;
    try {
      const answer = await app.link.operation('GetEvents', app.eventsMode);
      if (answer.Result === 'Error') return sessionLost();
      app.eventsMode = 1;
      takeEvents(answer);
      if (answer.BF === '1') again = 0;
    } catch (e) {
      again = 2000;
    }
    if (app.link.sessionKey) app.pollTimer = setTimeout(poll, again);
  };
  app.pollTimer = setTimeout(poll, 0);
}

function stopPolling() {
  if (app.pollTimer) clearTimeout(app.pollTimer);
  app.pollTimer = null;
}

function takeEvents(answer) {
  if (answer.BC === '1') app.events = [];
  let added = [];
  if (Array.isArray(answer.Events) && answer.Events.length) {
    added = answer.Events.slice().reverse();
    app.events = added.concat(app.events).slice(0, 1000);
  }
  if (answer.ControllerDateTime) app.controllerTime = answer.ControllerDateTime;
  if (answer.DateFormat !== undefined) app.dateFormat = answer.DateFormat;
  if (answer.Archives !== undefined) app.archives = { count: Number(answer.Archives), overflow: answer.ArchivesOverflow === '1' };
  const left = document.getElementById('session-left');
  if (left && answer.SessionTO) left.textContent = answer.SessionTO.trim();
  if (answer.Popup) popup(answer.Popup, answer.Ex || '');
  if (answer.RefreshActions === '1') for (const f of app.popupListeners) f({ refreshActions: true });
  if (added.length || answer.BC === '1') for (const f of app.eventListeners) f(added, answer.BC === '1');
}

function popup(text, extra) {
  toast(text);
  for (const f of app.popupListeners) f({ text, extra });
}

// Asks the controller for a waiting popup at once (after a backup or a
// restore was started); the event poll brings them too.
app.fetchPopup = async () => {
  const answer = await app.link.operation('GetPopupEvent');
  if (answer.Popup) popup(answer.Popup, answer.Ex || '');
  return answer;
};

async function route() {
  markNav();
  if (!app.link.sessionKey) return showLogin();
  const id = (location.hash || '#status').slice(1);
  const page = Pages.find((p) => p.id === id) || Pages[0];
  if (app.page && app.page.leave) app.page.leave();
  app.eventListeners.clear();
  app.popupListeners.clear();
  app.page = page;
  const node = main();
  node.replaceChildren(el('p', { class: 'message' }, t('loading')));
  if (page.installer && app.link.level !== 'Installer') {
    node.replaceChildren(el('p', { class: 'message error' }, t('onlyInstaller')));
    node.dataset.page = page.id;
    node.dataset.rendered = String(++app.renders);
    return;
  }
  try {
    const content = await page.render(app);
    if (app.page !== page) return;
    node.replaceChildren(content);
    node.dataset.page = page.id;
    node.dataset.rendered = String(++app.renders);
    node.focus({ preventScroll: true });
  } catch (e) {
    if (!app.link.sessionKey) return;
    node.replaceChildren(el('p', { class: 'message error' }, t('noController') + ' ' + (e && e.message ? e.message : '')));
    node.dataset.page = page.id;
    node.dataset.rendered = String(++app.renders);
  }
}
app.route = route;

window.addEventListener('hashchange', route);
// A page that goes away ends its session, so that the next login is not
// kept waiting for the session's time-out.
window.addEventListener('pagehide', () => {
  const frame = app.link.logoutFrame();
  if (frame) navigator.sendBeacon('/postrelay', frame);
});

async function start() {
  await loadSiteLanguage();
  renderHeader();
  try {
    await app.link.identify();
  } catch (e) { /* shown at login */ }
  showLogin(null);
}

start();

// For the browser tests and the console: the page's own link and state.
export { app };
