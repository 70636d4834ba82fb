// A client-only application: the agent serves one shell for every route.
export const ssr = false;
export const prerender = false;
export const trailingSlash = 'never';
