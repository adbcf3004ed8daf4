// A stand-in for the sign-in SDK's browser script, for tests. A test serves it in place of
// the SDK and scripts it before the page loads:
//
//   window.__clerkScript = {
//     user: { id, email, publicMetadata } | null,   // signed in at load, or not
//     signInAs: { ... },                            // who openSignIn() signs in
//     token: 'user-token',                          // the session token
//     backend: 'http://127.0.0.1:<port>',           // reload() reads the link from here
//     failLoad: false,
//   };
//
// Like the SDK it publishes window.Clerk with load(), user, session.getToken(),
// addListener(), openSignIn() and signOut(); a user's reload() picks up the npub the
// backend double linked, as the real service updates the account's metadata. Calls are
// recorded in window.__clerkCalls.
(function () {
  var script = window.__clerkScript || {};
  var listeners = [];
  var calls = (window.__clerkCalls = []);

  function makeUser(given) {
    if (!given) return null;
    var user = {
      id: given.id || 'user_basic',
      primaryEmailAddress: given.email ? { emailAddress: given.email } : null,
      publicMetadata: Object.assign({}, given.publicMetadata || {}),
      reload: function () {
        calls.push(['user.reload']);
        if (!script.backend) return Promise.resolve(user);
        return fetch(script.backend + '/__state').then(function (r) { return r.json(); }).then(function (s) {
          var linked = s.links && s.links[user.id];
          if (linked) user.publicMetadata = Object.assign({}, user.publicMetadata, { npub: linked });
          return user;
        });
      },
    };
    return user;
  }

  function notify() {
    for (var i = 0; i < listeners.length; i++) listeners[i]({ user: clerk.user });
  }

  var clerk = {
    loaded: false,
    user: null,
    session: null,
    load: function () {
      calls.push(['load']);
      if (script.failLoad) return Promise.reject(new Error('sign-in service unreachable'));
      clerk.loaded = true;
      clerk.user = makeUser(script.user);
      clerk.session = clerk.user ? { getToken: function () { return Promise.resolve(script.token || null); } } : null;
      return Promise.resolve();
    },
    addListener: function (fn) { listeners.push(fn); return function () { listeners.splice(listeners.indexOf(fn), 1); }; },
    openSignIn: function (options) {
      calls.push(['openSignIn', options || null]);
      if (!script.signInAs) return;
      clerk.user = makeUser(script.signInAs);
      clerk.session = { getToken: function () { return Promise.resolve(script.token || null); } };
      setTimeout(notify, 0);
    },
    signOut: function () {
      calls.push(['signOut']);
      clerk.user = null;
      clerk.session = null;
      setTimeout(notify, 0);
      return Promise.resolve();
    },
  };
  window.Clerk = clerk;
})();
