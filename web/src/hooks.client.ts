import type { HandleClientError } from '@sveltejs/kit';

// An unknown route is an ordinary 404 page, not a fault worth a console error.
export const handleError: HandleClientError = ({ error, status, message }) => {
	if (status !== 404) console.error(error);
	return { message };
};
