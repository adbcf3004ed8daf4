// A host page that knows the sign-in key sets it before this page loads; the SDK is then
// added at once, from the program's own assets, so it can start while the page builds.
(function () {
  var key = window.__CLERK_KEY__;
  if (!key) return;
  var sdk = document.createElement('script');
  sdk.src = 'vendor/clerk/clerk.browser.js';
  sdk.async = true;
  sdk.setAttribute('data-clerk-publishable-key', key);
  document.head.appendChild(sdk);
})();
